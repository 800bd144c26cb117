// fuzz_registration.cpp - debugger registration driven by a byte string, as
// a host that runs the cycles itself does it: resets, registrations with
// and without a forced value (one at a time and in bulk, up to and past the
// full lists), cycles that publish, traces taken and given back, debugging
// switched off and on, and restarts (__cleanup, __init). After every step
// the cells are checked against a model of which are forced and with what,
// and every trace against the layout the model expects: the traced values in
// registration order, STRINGs as length byte and text, cut before the first
// value that would bring it to 4096 bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "conveyor_plc.h"
#include "debugger/debug_table.h"
#include "fuzz_input.h"

namespace {

using plc::debugger::family;
using bytes = std::vector<uint8_t>;

struct row_spec {
    uint32_t code;
};
// Every family and the sizes that matter: value BOOL, TIME, STRING, DINT;
// reference 8 bytes, BOOL, STRING; write-back 8 bytes, STRING; no type.
constexpr row_spec specs[] = {{15}, {10}, {16}, {29}, {49}, {36}, {56}, {60}, {35}, {4}};
constexpr uint32_t row_count = sizeof specs / sizeof specs[0];

struct alignas(8) value_cell {
    uint8_t bytes[136];  // the value, then its flags byte
};
struct ref_cell {
    void *value;
    uint8_t flags;
};

value_cell values[row_count];
ref_cell refs[row_count];
alignas(8) uint8_t targets[row_count][128];
dbgvardsc_t rows[row_count];

family fam(uint32_t row) { return plc::debugger::family_of(specs[row].code); }
uint32_t vsize(uint32_t row) { return plc::debugger::value_size(specs[row].code); }
bool is_ref(uint32_t row) { return fam(row) == family::reference || fam(row) == family::write_back; }
bool is_string(uint32_t row) { return plc::debugger::is_string(specs[row].code); }

void bind_table() {
    std::memset(values, 0, sizeof values);
    std::memset(refs, 0, sizeof refs);
    std::memset(targets, 0, sizeof targets);
    for (uint32_t r = 0; r < row_count; ++r) {
        if (is_ref(r)) {
            refs[r].value = targets[r];
            rows[r] = {&refs[r], specs[r].code};
        } else {
            rows[r] = {values[r].bytes, specs[r].code};
        }
    }
    plc::debugger::use_table({rows, row_count});
}

struct force {
    uint32_t row;
    bytes value;
};

struct model {
    std::vector<uint32_t> trace;
    std::vector<force> forces;
    uint32_t ref_bytes = 0;
    bytes cell[row_count];    // value family: the cell's value
    bytes target[row_count];  // reference families: what the original pointer designates
    std::optional<bytes> held;
    uint32_t held_tick = 0;
    bool debugging = true;

    void clear_lists() {
        trace.clear();
        forces.clear();
        ref_bytes = 0;
    }
    const force *last_force(uint32_t row) const {
        for (auto it = forces.rbegin(); it != forces.rend(); ++it)
            if (it->row == row) return &*it;
        return nullptr;
    }
} m;

void fresh_model() {
    m = model{};
    for (uint32_t r = 0; r < row_count; ++r) {
        m.cell[r].assign(vsize(r), 0);
        m.target[r].assign(vsize(r), 0);
    }
}

int model_register(uint32_t row, const uint8_t *value) {
    if (row >= row_count) return 0;
    auto fail = [](int r) {
        m.clear_lists();
        return r;
    };
    if (m.trace.size() >= PLC_TRACE_LIST_ENTRIES) return fail(1);
    m.trace.push_back(row);
    if (value == nullptr) return 0;
    if (m.forces.size() >= PLC_FORCE_LIST_ENTRIES) return fail(2);
    const uint32_t size = vsize(row);
    if (fam(row) == family::value) {
        m.forces.push_back({row, bytes(value, value + size)});
        m.cell[row].assign(value, value + size);
    } else if (is_ref(row)) {
        if (m.ref_bytes + size > PLC_FORCE_BUFFER_SIZE) return fail(3);
        m.ref_bytes += size;
        m.forces.push_back({row, bytes(value, value + size)});
    }
    return 0;
}

void append_value(bytes &out, uint32_t row, const bytes &v, bool &cut) {
    if (cut) return;
    if (is_string(row)) {
        const int len = std::clamp<int>(static_cast<int8_t>(v[0]), 0, PLC_STRING_MAX);
        if (out.size() + len + 1 >= PLC_TRACE_BUFFER_SIZE) {
            cut = true;
            return;
        }
        out.push_back(static_cast<uint8_t>(len));
        out.insert(out.end(), v.begin() + 1, v.begin() + 1 + len);
    } else {
        if (out.size() + v.size() >= PLC_TRACE_BUFFER_SIZE) {
            cut = true;
            return;
        }
        out.insert(out.end(), v.begin(), v.end());
    }
}

// What one publishing cycle hands over, after its write-backs.
bytes model_publish() {
    for (const force &f : m.forces)
        if (fam(f.row) == family::write_back) m.target[f.row] = f.value;
    bytes out;
    bool cut = false;
    for (uint32_t row : m.trace) {
        switch (fam(row)) {
            case family::value: append_value(out, row, m.cell[row], cut); break;
            case family::reference:
            case family::write_back: {
                const force *f = m.last_force(row);
                append_value(out, row, f ? f->value : m.target[row], cut);
                break;
            }
            default: break;
        }
    }
    return out;
}

void check_cells() {
    for (uint32_t r = 0; r < row_count; ++r) {
        const force *f = m.last_force(r);
        const uint32_t size = vsize(r);
        if (fam(r) == family::value) {
            FUZZ_CHECK(std::memcmp(values[r].bytes, m.cell[r].data(), size) == 0);
            FUZZ_CHECK(((values[r].bytes[size] & PLC_FLAG_FORCE) != 0) == (f != nullptr));
        } else if (is_ref(r)) {
            FUZZ_CHECK(((refs[r].flags & PLC_FLAG_FORCE) != 0) == (f != nullptr));
            if (f != nullptr) {
                const auto *p = static_cast<const uint8_t *>(refs[r].value);
                FUZZ_CHECK(p >= force_buffer && p + size <= force_buffer + PLC_FORCE_BUFFER_SIZE);
                FUZZ_CHECK(std::memcmp(p, f->value.data(), size) == 0);
            } else {
                FUZZ_CHECK(refs[r].value == targets[r]);
            }
            FUZZ_CHECK(std::memcmp(targets[r], m.target[r].data(), size) == 0);
        }
    }
}

void check_get(bool expect_trace) {
    uint32_t tick = 0, size = 0;
    void *buffer = nullptr;
    const int got = GetDebugData(&tick, &size, &buffer);
    if (!expect_trace || !m.held) {
        FUZZ_CHECK(got != 0);
        return;
    }
    FUZZ_CHECK(got == 0);
    FUZZ_CHECK(buffer == trace_buffer);
    FUZZ_CHECK(tick == m.held_tick);
    FUZZ_CHECK(size == m.held->size());
    FUZZ_CHECK(size == 0 || std::memcmp(trace_buffer, m.held->data(), size) == 0);
}

void cycle() {
    __run();
    if (m.debugging && !m.held) {
        m.held = model_publish();
        m.held_tick = __tick;
    }
}

void start() {
    FUZZ_CHECK(__init(0, nullptr) == 0);
    suspendDebug(0);
    resumeDebug();
    m.debugging = true;
    __run();  // this thread runs the cycles: registrations apply at once
    m.held = model_publish();
    m.held_tick = __tick;
    check_get(true);
    FreeDebugData();
    m.held.reset();
}

bool initialised = false;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!initialised) {
        bind_table();
        initialised = true;
    }
    // Every input starts on fresh cells, no force and no registration.
    plc::debugger::use_table({rows, row_count});
    bind_table();
    fresh_model();
    start();
    check_cells();

    fuzz::input in(data, size);
    uint8_t value[128];
    int steps = 0;
    while (!in.empty() && steps++ < 3000) {
        const uint8_t op = in.u8();
        switch ((op & 0x0f) % 10) {
            case 0:
            case 1:
            case 2: {  // one registration
                const uint32_t row = in.u8() % (row_count + 2);
                const bool forced = (op & 0x10) != 0;
                if (forced) {
                    std::memset(value, in.u8(), sizeof value);
                    in.take(value, in.u8() % 9);
                }
                suspendDebug(0);
                const int want = model_register(row, forced ? value : nullptr);
                FUZZ_CHECK(RegisterDebugVariable(row, forced ? value : nullptr) == want);
                resumeDebug();
                m.debugging = true;
                break;
            }
            case 3: {  // many registrations of one row, to fill the lists
                const uint32_t row = in.u8() % row_count;
                const uint32_t count = 1 + in.u8() * 4u;
                const bool forced = (op & 0x10) != 0;
                std::memset(value, in.u8(), sizeof value);
                suspendDebug(0);
                for (uint32_t i = 0; i < count; ++i) {
                    value[1] = static_cast<uint8_t>(i);
                    const int want = model_register(row, forced ? value : nullptr);
                    FUZZ_CHECK(RegisterDebugVariable(row, forced ? value : nullptr) == want);
                    if (want != 0) break;
                }
                resumeDebug();
                m.debugging = true;
                break;
            }
            case 4:
                suspendDebug(0);
                ResetDebugVariables();
                m.clear_lists();
                resumeDebug();
                m.debugging = true;
                break;
            case 5:
            case 6:
                cycle();
                check_get(true);
                break;
            case 7:
                FreeDebugData();
                m.held.reset();
                check_get(false);
                break;
            case 8:  // debugging off (as a host stops tracing), or on again
                if ((op & 0x10) != 0) {
                    suspendDebug(1);
                    m.debugging = false;
                } else {
                    suspendDebug(0);
                    resumeDebug();
                    m.debugging = true;
                }
                break;
            default:  // a restart: no force of the run before is left
                __cleanup();
                m.clear_lists();
                m.forces.clear();
                start();
                break;
        }
        check_cells();
    }
    suspendDebug(0);
    ResetDebugVariables();
    resumeDebug();
    FreeDebugData();
    __cleanup();
    return 0;
}
