// The live page's hub: what a stream client is sent when it keeps up, when
// it lags, and what a new client starts from once frames leave the window.
#include "service/http/page_hub.h"

#include <gtest/gtest.h>

#include <string>

namespace plcd::http {
namespace {

constexpr int64_t period_ns = 20'000'000;
// At 20 ms a cycle this is 50 cycles for each second of the window.
constexpr uint64_t window_cycles = uint64_t{window_s} * 1'000'000'000 / period_ns;

// Sets variable 0 alone; v is keyed by the variable's index as text.
json frame_at(uint64_t cycle, int value) {
    return {{"cycle", cycle}, {"tick", cycle}, {"v", {{"0", value}}}, {"t", json::object()}};
}

TEST(PageHub, AClientGetsEveryFrameAfterItsOwnThenResyncsWhenTooFarBehind) {
    PageHub hub(2, period_ns);
    int wakes = 0;
    hub.set_listener([&] { ++wakes; });
    // Starts at a wrong number to show that snapshot sets it: 0 while nothing is published.
    uint64_t seq = 99;
    const json snap = hub.snapshot({{"vars", json::array()}}, seq);
    EXPECT_EQ(seq, 0u);
    std::string out;
    uint64_t last = 0;
    EXPECT_EQ(hub.frames_after(seq, out, last), PageHub::Next::none);

    for (uint64_t c = 1; c <= 3; ++c) hub.publish(frame_at(c, static_cast<int>(c)));
    EXPECT_EQ(wakes, 3);
    ASSERT_EQ(hub.frames_after(0, out, last), PageHub::Next::frames);
    EXPECT_EQ(last, 3u);
    EXPECT_EQ(out.rfind("event: frame\ndata: ", 0), 0u);
    EXPECT_NE(out.find("\"seq\":1"), std::string::npos);
    EXPECT_NE(out.find("\"seq\":3"), std::string::npos);
    // Drops the earlier text, which holds frame 2, so that the search below sees this call's
    // frames alone.
    out.clear();
    ASSERT_EQ(hub.frames_after(2, out, last), PageHub::Next::frames);
    EXPECT_EQ(out.find("\"seq\":2"), std::string::npos) << "only the frames after the client's own";

    // The newest frame is now 3 + max_backlog, so client 3 is max_backlog behind and client 2 one
    // more.
    for (uint64_t c = 4; c <= 3 + max_backlog; ++c) hub.publish(frame_at(c, 1));
    out.clear();
    EXPECT_EQ(hub.frames_after(3, out, last), PageHub::Next::frames) << "exactly max_backlog behind";
    EXPECT_EQ(hub.frames_after(2, out, last), PageHub::Next::resync) << "one more is too far";

    hub.close();
    EXPECT_EQ(hub.frames_after(last, out, last), PageHub::Next::closed);
    // One wake for each frame published and one for close.
    EXPECT_EQ(wakes, static_cast<int>(3 + max_backlog + 1));
}

TEST(PageHub, FramesOlderThanTheWindowFoldIntoTheBase) {
    PageHub hub(2, period_ns);
    hub.publish(frame_at(1, 7));
    // Changes variable 1 alone, so the base must join this with the 7 of frame 1 to give [7,
    // true].
    hub.publish({{"cycle", 2}, {"tick", 2}, {"v", {{"1", true}}}, {"t", json::object()}, {"log", {{{"text", "a"}}}}});
    hub.publish(frame_at(2 + window_cycles + 1, 8));  // the first two are now out of the window
    uint64_t seq = 0;
    const json snap = hub.snapshot(json::object(), seq);
    EXPECT_EQ(seq, 3u);
    EXPECT_EQ(snap["base"]["cycle"], 2);
    EXPECT_EQ(snap["base"]["values"], json::array({7, true}));
    ASSERT_EQ(snap["frames"].size(), 1u);
    EXPECT_EQ(snap["frames"][0]["seq"], 3);
    // The current state: 8 from frame 3 over the base's 7, with true carried on.
    EXPECT_EQ(snap["values"], json::array({8, true}));
    EXPECT_EQ(snap["log"].size(), 1u) << "the log outlives the frames that brought it";
    std::string out;
    uint64_t last = 0;
    EXPECT_EQ(hub.frames_after(1, out, last), PageHub::Next::resync) << "its next frame has left the window";
}

TEST(PageHub, StreamsAreCappedAndNoneOpensOnceClosed) {
    PageHub hub(1, period_ns);
    for (int i = 0; i < max_streams; ++i) ASSERT_TRUE(hub.add_stream());
    EXPECT_FALSE(hub.add_stream());
    hub.remove_stream();
    EXPECT_TRUE(hub.add_stream());
    // Leaves a place free, so the refusal after close is not the cap's doing.
    hub.remove_stream();
    hub.close();
    EXPECT_FALSE(hub.add_stream());
    EXPECT_EQ(hub.streams(), max_streams - 1);
}

TEST(PageHub, TextThatIsNotUtf8IsReplacedNotThrownOn) {
    // The byte 0xff never occurs in UTF-8 and becomes U+FFFD, ef bf bd. The literals are split
    // because b is a hex digit and would be read as part of the escape.
    EXPECT_EQ(sse_event("frame", {{"text", std::string("a\xff" "b")}}),
              "event: frame\ndata: {\"text\":\"a\xef\xbf\xbd" "b\"}\n\n");
}

}  // namespace
}  // namespace plcd::http
