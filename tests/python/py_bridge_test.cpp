// The request exchange between evaluation blocks and a host's Python thread,
// with cycles driven by the test and a stand-in host on its own thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "py_fixture.h"

namespace {

using namespace pytest;

struct eval_block : PYTHON_EVAL {
    eval_block() : PYTHON_EVAL{} { PYTHON_EVAL_init__(this, 0); }
};

TEST_F(bridge_test, EvalShowsTheAnswerUntilTriggerFalls) {
    eval_block b;
    program() = [&] { PYTHON_EVAL_body__(&b); };
    auto &host = start_host();

    put(b.COMMAND, "abc");
    b.TRIGGER.value = 1;
    cycle();
    EXPECT_FALSE(b.DONE.value);
    ASSERT_TRUE(wait_answered(b));
    cycle();
    EXPECT_TRUE(b.DONE.value);
    EXPECT_EQ(text(b.REPLY.value), "cba");
    EXPECT_EQ(request_state(b), 0);
    EXPECT_FALSE(b.ARMED.value);

    for (int i = 0; i < 3; ++i) {
        cycle();
        EXPECT_TRUE(b.DONE.value) << "cycle " << i;
    }
    b.TRIGGER.value = 0;
    cycle();
    EXPECT_FALSE(b.DONE.value);
    EXPECT_EQ(text(b.REPLY.value), "cba");

    // A new edge posts a new request with the command of that moment.
    put(b.COMMAND, "xy");
    b.TRIGGER.value = 1;
    cycle();
    ASSERT_TRUE(wait_answered(b));
    cycle();
    EXPECT_TRUE(b.DONE.value);
    EXPECT_EQ(text(b.REPLY.value), "yx");

    auto reqs = host.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].text, "abc");
    EXPECT_EQ(reqs[1].text, "xy");
    EXPECT_EQ(reqs[0].id, static_cast<void *>(&b));
}

TEST_F(bridge_test, EdgeWhileTheHostHoldsTheLockIsServedInALaterCycle) {
    eval_block b;
    std::vector<bool> lock_seen;
    program() = [&] {
        lock_seen.push_back(cycle_holds_lock());
        PYTHON_EVAL_body__(&b);
    };
    start_host();

    LockPython();  // the host is looking at the table
    put(b.COMMAND, "late");
    b.TRIGGER.value = 1;
    raw_cycle();
    b.TRIGGER.value = 0;  // the edge is over before the lock is free again
    raw_cycle();
    EXPECT_TRUE(b.ARMED.value);
    EXPECT_EQ(b.REQUEST_STATE.value, 0);
    UnLockPython();
    EXPECT_EQ(lock_seen, (std::vector<bool>{false, false}));

    cycle();  // posts
    ASSERT_TRUE(wait_answered(b));
    cycle();  // collects, although TRIGGER is already FALSE
    EXPECT_TRUE(b.DONE.value);
    EXPECT_EQ(text(b.REPLY.value), "etal");
    cycle();
    EXPECT_FALSE(b.DONE.value);
}

TEST_F(bridge_test, SecondEdgeWhileARequestIsOutstandingIsIgnored) {
    eval_block b;
    program() = [&] { PYTHON_EVAL_body__(&b); };
    auto &host = start_host();
    host.hold();

    put(b.COMMAND, "first");
    b.TRIGGER.value = 1;
    cycle();
    ASSERT_TRUE(host.wait_for_requests(1));
    b.TRIGGER.value = 0;
    cycle();
    put(b.COMMAND, "second");
    b.TRIGGER.value = 1;
    cycle();
    b.TRIGGER.value = 0;
    cycle();
    b.TRIGGER.value = 1;
    cycle();
    EXPECT_EQ(text(b.CAPTURED.value), "first");

    host.release();
    ASSERT_TRUE(wait_answered(b));
    cycle();
    EXPECT_TRUE(b.DONE.value);
    EXPECT_EQ(text(b.REPLY.value), "tsrif");
    EXPECT_FALSE(b.ARMED.value);

    // The ignored edges left nothing behind to be posted later.
    for (int i = 0; i < 3; ++i) cycle();
    EXPECT_EQ(host.count(), 1u);
    EXPECT_EQ(request_state(b), 0);
}

TEST_F(bridge_test, PollKeepsOneRequestOutstandingAndPostsWhereItCollects) {
    eval_block p;  // same record; run as PYTHON_POLL
    PYTHON_POLL_init__(&p, 0);
    program() = [&] { PYTHON_POLL_body__(&p); };
    auto &host = start_host();
    host.hold();

    put(p.COMMAND, "c1");
    p.TRIGGER.value = 1;
    cycle();  // posts c1
    ASSERT_TRUE(host.wait_for_requests(1));
    put(p.COMMAND, "c2");
    cycle();  // re-arms with c2, but c1 is still outstanding
    put(p.COMMAND, "c3");
    cycle();  // already armed: c3 is not taken
    EXPECT_FALSE(p.DONE.value);
    EXPECT_EQ(host.count(), 1u);

    host.release();
    ASSERT_TRUE(wait_answered(p));
    cycle();  // collects c1 and posts c2 in the same call
    EXPECT_TRUE(p.DONE.value);
    EXPECT_EQ(text(p.REPLY.value), "1c");
    ASSERT_TRUE(host.wait_for_requests(2));
    EXPECT_EQ(host.requests()[1].text, "c2");

    ASSERT_TRUE(wait_answered(p));
    host.hold();
    cycle();  // collects c2, posts c3 (armed in the call after the post)
    EXPECT_TRUE(p.DONE.value);
    EXPECT_EQ(text(p.REPLY.value), "2c");
    ASSERT_TRUE(host.wait_for_requests(3));
    EXPECT_EQ(host.requests()[2].text, "c3");

    cycle();  // c3 is still with the host: DONE only in collecting calls
    EXPECT_FALSE(p.DONE.value);
    host.release();
    end_hosts();
}

TEST_F(bridge_test, FirstIteratorCallHandsNothingBackAndBlocksUntilAPost) {
    for (const char *stale : {static_cast<const char *>(nullptr), "stale answer"}) {
        SCOPED_TRACE(stale ? stale : "no answer");
        __init_py_ext();
        eval_block b;
        program() = [&] { PYTHON_EVAL_body__(&b); };

        std::atomic<bool> returned{false};
        std::string got;
        void *id = nullptr;
        std::thread host([&] {
            const char *r = PythonIterator(stale, &id);
            got = r ? r : "<null>";
            returned.store(true);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(returned.load());
        for (int i = 0; i < 5; ++i) cycle();  // nothing posted
        EXPECT_FALSE(returned.load());

        put(b.COMMAND, "go");
        b.TRIGGER.value = 1;
        cycle();
        host.join();
        EXPECT_EQ(got, "go");
        EXPECT_EQ(id, static_cast<void *>(&b));
        EXPECT_EQ(request_state(b), 2);  // taken; the stale answer went nowhere
        EXPECT_EQ(text(b.REPLY.value), "");
    }
}

// The command says how long an answer the evaluator gives: "<n>" padded with
// '#' to the full 126 characters, which must reach the host whole.
std::string answer_of_length(const std::string &request) {
    const size_t n = std::stoul(request);
    std::string a;
    for (size_t i = 0; i < n; ++i) a.push_back(static_cast<char>('A' + i % 26));
    return a;
}

TEST_F(bridge_test, AnswersAreCutTo126Characters) {
    eval_block b;
    program() = [&] { PYTHON_EVAL_body__(&b); };
    auto &host = start_host(answer_of_length);

    const struct {
        size_t answer, reply;
    } cases[] = {{0, 0}, {1, 1}, {125, 125}, {126, 126}, {127, 126}, {400, 126}};
    size_t served = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        std::string command = std::to_string(c.answer);
        command.resize(PLC_STRING_MAX, '#');
        put(b.COMMAND, command);
        b.TRIGGER.value = 0;
        cycle();
        b.TRIGGER.value = 1;
        cycle();
        ASSERT_TRUE(wait_answered(b));
        cycle();
        ASSERT_TRUE(b.DONE.value);
        EXPECT_EQ(text(b.REPLY.value), answer_of_length(std::to_string(c.reply)));
        EXPECT_EQ(b.REPLY.value.len, static_cast<int8_t>(c.reply));
        ++served;
        ASSERT_EQ(host.count(), served);
        EXPECT_EQ(host.requests().back().text, command);
        EXPECT_EQ(b.request_text[PLC_STRING_MAX], '\0');
        EXPECT_EQ(b.TRANSFER.flags, 0);
    }
}

TEST_F(bridge_test, NullAnswerGivesAnEmptyReply) {
    eval_block b;
    program() = [&] { PYTHON_EVAL_body__(&b); };
    start_host(reversed, /*null_answers=*/true);

    put(b.COMMAND, "something");
    b.TRIGGER.value = 1;
    cycle();
    ASSERT_TRUE(wait_answered(b));
    cycle();
    EXPECT_TRUE(b.DONE.value);
    EXPECT_EQ(b.REPLY.value.len, 0);
}

// A forced TRANSFER keeps its length and is not overwritten by the post; the
// host is handed at most 126 of its characters, and the answer fills at most
// 126, never reaching past the text.
TEST_F(bridge_test, ForcedTransferLengthStaysInsideTheText) {
    const int lengths[] = {-128, -5, 0, 2, 3, 10, 126, 127};
    for (int forced : lengths) {
        SCOPED_TRACE(forced);
        __init_py_ext();
        eval_block b;
        program() = [&] { PYTHON_EVAL_body__(&b); };
        auto &host = start_host([](const std::string &) { return std::string("abc"); });

        std::memset(b.TRANSFER.value.body, 'T', PLC_STRING_MAX);
        b.TRANSFER.value.len = static_cast<int8_t>(forced);
        force(b.TRANSFER.flags);
        put(b.CAPTURED, "");
        put(b.COMMAND, "ignored");
        b.TRIGGER.value = 1;
        cycle();
        ASSERT_TRUE(wait_answered(b));
        cycle();

        const size_t n = forced < 0 ? 0 : (forced > 126 ? 126 : static_cast<size_t>(forced));
        ASSERT_EQ(host.count(), 1u);
        EXPECT_EQ(host.requests()[0].text, std::string(n, 'T'));
        EXPECT_TRUE(b.DONE.value);
        EXPECT_EQ(b.REPLY.value.len, static_cast<int8_t>(forced));
        std::string expected_body = std::string("abc").substr(0, n < 3 ? n : 3);
        expected_body.resize(n, '\0');
        expected_body.resize(PLC_STRING_MAX, 'T');
        EXPECT_EQ(std::string(b.REPLY.value.body, PLC_STRING_MAX), expected_body);
        EXPECT_EQ(b.TRANSFER.flags, PLC_FLAG_FORCE);
        EXPECT_EQ(b.CAPTURED.value.len, 7);  // the cell after TRANSFER is untouched
        EXPECT_EQ(std::string(b.CAPTURED.value.body, PLC_STRING_MAX),
                  std::string("ignored").append(PLC_STRING_MAX - 7, '\0'));

        end_hosts();
    }
}

TEST_F(bridge_test, AfterCleanupTheHostStopsUntilANewStart) {
    eval_block b;
    program() = [&] { PYTHON_EVAL_body__(&b); };
    auto &first = start_host();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it block

    __cleanup_py_ext();
    first.join();
    EXPECT_TRUE(first.ended());
    void *id = nullptr;
    for (const char *answer : {static_cast<const char *>(nullptr), "late answer"}) {
        EXPECT_EQ(PythonIterator(answer, &id), nullptr);
    }
    EXPECT_EQ(id, nullptr);

    // A new start lets a host loop run again.
    __init_py_ext();
    PYTHON_EVAL_init__(&b, 0);
    auto &second = start_host();
    put(b.COMMAND, "again");
    b.TRIGGER.value = 1;
    cycle();
    ASSERT_TRUE(wait_answered(b));
    cycle();
    EXPECT_EQ(text(b.REPLY.value), "niaga");
    EXPECT_EQ(second.count(), 1u);
    EXPECT_FALSE(second.ended());
}

TEST_F(bridge_test, GearFiresItsEvaluatorEveryPeriodThroughTheHost) {
    PYTHON_GEAR g{};
    PYTHON_GEAR_init__(&g, 0);
    g.PERIOD.value = 3;
    g.TRIGGER.value = 1;
    put(g.COMMAND, "gear");
    program() = [&] { PYTHON_GEAR_body__(&g); };
    auto &host = start_host();

    cycle();
    cycle();
    EXPECT_EQ(host.count(), 0u);
    cycle();  // third call: the evaluation point
    ASSERT_TRUE(wait_answered(g.EVALUATOR));
    cycle();
    EXPECT_TRUE(g.DONE.value);
    EXPECT_EQ(text(g.REPLY.value), "raeg");
    cycle();  // FIRE fell: the evaluator's DONE follows its trigger
    EXPECT_FALSE(g.DONE.value);
    EXPECT_EQ(text(g.REPLY.value), "raeg");
    EXPECT_EQ(host.count(), 1u);
}

TEST_F(bridge_test, GearSkipsEvaluationPointsWhileAnAnswerIsOutstanding) {
    PYTHON_GEAR g{};
    PYTHON_GEAR_init__(&g, 0);
    g.PERIOD.value = 2;
    g.TRIGGER.value = 1;
    put(g.COMMAND, "slow");
    program() = [&] { PYTHON_GEAR_body__(&g); };
    auto &host = start_host();
    host.hold();

    for (int call = 1; call <= 10; ++call) cycle();  // points at 2, 4, 6, 8, 10
    ASSERT_TRUE(host.wait_for_requests(1));
    EXPECT_EQ(host.count(), 1u);
    EXPECT_FALSE(g.DONE.value);

    host.release();
    ASSERT_TRUE(wait_answered(g.EVALUATOR));
    cycle();  // 11: collected
    EXPECT_TRUE(g.DONE.value);
    EXPECT_EQ(text(g.REPLY.value), "wols");
    EXPECT_EQ(host.count(), 1u);
    cycle();  // 12: the next point posts again
    ASSERT_TRUE(host.wait_for_requests(2));
    end_hosts();
}

// Blocks share the request table. Kinds: 'E' a PYTHON_EVAL, 'P' a
// PYTHON_POLL with its trigger held (it re-posts in every cycle that
// collects).
class shared_table : public bridge_test, public ::testing::WithParamInterface<std::string> {};

TEST_P(shared_table, BlocksPostingInTheSameCycleAreAllServed) {
    const std::string kinds = GetParam();
    std::vector<eval_block> blocks(kinds.size());
    std::vector<int> collected(kinds.size(), 0);
    for (size_t i = 0; i < blocks.size(); ++i) {
        put(blocks[i].COMMAND, "block" + std::to_string(i));
        blocks[i].TRIGGER.value = 1;
    }
    program() = [&] {
        for (size_t i = 0; i < blocks.size(); ++i) {
            if (kinds[i] == 'P') {
                PYTHON_POLL_body__(&blocks[i]);
            } else {
                PYTHON_EVAL_body__(&blocks[i]);
            }
            if (blocks[i].DONE.value) ++collected[i];
        }
    };
    auto &host = start_host();

    cycle();
    size_t posted = 0;
    LockPython();
    for (auto &b : blocks) posted += b.REQUEST_STATE.value != 0 ? 1 : 0;
    UnLockPython();
    EXPECT_EQ(posted, std::min<size_t>(blocks.size(), plc::python::table_entries));
    if (blocks.size() > plc::python::table_entries) {
        EXPECT_TRUE(blocks.back().ARMED.value) << "a block that finds no entry stays armed";
    }

    auto all_served = [&] {
        for (size_t i = 0; i < blocks.size(); ++i) {
            if (collected[i] == 0) return false;
        }
        return true;
    };
    for (int i = 0; i < 5000 && !all_served(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        cycle();
    }
    ASSERT_TRUE(all_served());
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(text(blocks[i].REPLY.value), reversed("block" + std::to_string(i))) << i;
    }
    // Every request reached the host with its own block, EVAL requests once.
    std::vector<int> served(blocks.size(), 0);
    for (const auto &r : host.requests()) {
        const size_t i = static_cast<size_t>(static_cast<eval_block *>(r.id) - blocks.data());
        ASSERT_LT(i, blocks.size());
        EXPECT_EQ(r.text, "block" + std::to_string(i));
        ++served[i];
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (kinds[i] == 'E') {
            EXPECT_EQ(served[i], 1) << i;
        }
    }
    end_hosts();
}

INSTANTIATE_TEST_SUITE_P(Kinds, shared_table,
                         ::testing::Values("EE", "EEE", "PE", "PEP", "PPE",
                                           std::string(plc::python::table_entries + 1, 'E')));

}  // namespace

// A configuration without an evaluation block never takes the Python lock,
// so a host holding it for any time costs the scan nothing; one whose init
// makes a block tries it in every cycle from the first, before the programs.
namespace lock_use {

std::vector<uint32_t> seen;  // PythonState as each cycle's programs see it
PYTHON_EVAL *block = nullptr;

TEST(bridge_lock_use, OnlyConfigurationsWithBlocksTryTheLock) {
    bridge_semaphores sems;
    PYTHON_EVAL b{};
    for (bool with_block : {false, true, false}) {
        SCOPED_TRACE(with_block ? "with a block" : "without a block");
        test_config::reset();
        seen.clear();
        block = with_block ? &b : nullptr;
        test_config::set_init([] {
            if (block) PYTHON_EVAL_init__(block, 0);
        });
        test_config::set_run([] { seen.push_back(plc::python::state()); });
        ASSERT_EQ(__init(0, nullptr), 0);
        for (int i = 0; i < 3; ++i) __run();
        __cleanup();
        ASSERT_EQ(seen.size(), 3u);
        for (uint32_t s : seen) {
            EXPECT_EQ((s & plc::python::attempted) != 0, with_block);
            EXPECT_EQ((s & plc::python::lock_held) != 0, with_block) << "the lock is free: nobody holds it";
        }
        EXPECT_EQ(plc::python::state() & (plc::python::attempted | plc::python::lock_held), 0u)
            << "every cycle gives back what it took";
    }
    test_config::reset();
}

}  // namespace lock_use
