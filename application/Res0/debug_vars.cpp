// debug_vars.cpp - the conveyor's debuggable variables: debug indexes 0 to 43.
//
// One list gives each row's name, cell and type code. The debugger's table
// (dbgvardsc) and the names that the build writes into the variable list for
// hosts are both taken from it, so the two cannot disagree. The rows follow
// the resource's program instances in order (MANUCONT and CONVEROBJ have no
// variables of their own), each instance's variables in declaration order,
// reference cells left out, a nested block's members in its place.
#include <array>
#include <cstddef>

#include "conveyor_plc.h"
#include "runtime/configuration.h"

namespace {

using plc::var_table::code_BOOL;
using plc::var_table::code_SINT;
using plc::var_table::code_TIME;

// Keeps a variable's name beside its table row while the list is written; the two halves are
// separated again below into parallel arrays.
struct dbgvar {
    plc::var_table::var_name name;
    dbgvardsc_t row;
};

// A variable's debug index is its position in this list: 0 to 15 belong to INSTANCE0, 16 to 28 to
// INSTANCE3 and 29 to 43 to INSTANCE4. A row put in the middle moves the index of every row behind
// it, and the numbers at the line ends are only comments that must be corrected by hand. Cells of
// BOOL, TIME and SINT share one row type, so the type code has to agree with the declared type of
// the cell. The cells are globals, so their addresses are constants and the list can be constexpr.
constexpr dbgvar dbgvars[] = {
    {{"RES0__INSTANCE0", "INPUT_00"}, {&RES0__INSTANCE0.INPUT_00, code_BOOL}},  // 0
    {{"RES0__INSTANCE0", "INPUT_01"}, {&RES0__INSTANCE0.INPUT_01, code_BOOL}},  // 1
    {{"RES0__INSTANCE0", "INPUT_02"}, {&RES0__INSTANCE0.INPUT_02, code_BOOL}},  // 2
    {{"RES0__INSTANCE0", "INPUT_03"}, {&RES0__INSTANCE0.INPUT_03, code_BOOL}},  // 3
    {{"RES0__INSTANCE0", "INPUT_04"}, {&RES0__INSTANCE0.INPUT_04, code_BOOL}},  // 4
    {{"RES0__INSTANCE0", "INPUT_05"}, {&RES0__INSTANCE0.INPUT_05, code_BOOL}},  // 5
    {{"RES0__INSTANCE0", "INPUT_06"}, {&RES0__INSTANCE0.INPUT_06, code_BOOL}},  // 6
    {{"RES0__INSTANCE0", "INPUT_07"}, {&RES0__INSTANCE0.INPUT_07, code_BOOL}},  // 7
    {{"RES0__INSTANCE0", "INPUT_08"}, {&RES0__INSTANCE0.INPUT_08, code_BOOL}},  // 8
    {{"RES0__INSTANCE0", "INPUT_09"}, {&RES0__INSTANCE0.INPUT_09, code_BOOL}},  // 9
    {{"RES0__INSTANCE0", "INPUT_10"}, {&RES0__INSTANCE0.INPUT_10, code_BOOL}},  // 10
    {{"RES0__INSTANCE0", "INPUT_11"}, {&RES0__INSTANCE0.INPUT_11, code_BOOL}},  // 11
    {{"RES0__INSTANCE0", "INPUT_12"}, {&RES0__INSTANCE0.INPUT_12, code_BOOL}},  // 12
    {{"RES0__INSTANCE0", "INPUT_13"}, {&RES0__INSTANCE0.INPUT_13, code_BOOL}},  // 13
    {{"RES0__INSTANCE0", "INPUT_14"}, {&RES0__INSTANCE0.INPUT_14, code_BOOL}},  // 14
    {{"RES0__INSTANCE0", "INPUT_15"}, {&RES0__INSTANCE0.INPUT_15, code_BOOL}},  // 15
    {{"RES0__INSTANCE3", "PULSE"}, {&RES0__INSTANCE3.PULSE, code_BOOL}},  // 16
    {{"RES0__INSTANCE3", "BLINK_TIMER.EN"}, {&RES0__INSTANCE3.BLINK_TIMER.EN, code_BOOL}},  // 17
    {{"RES0__INSTANCE3", "BLINK_TIMER.ENO"}, {&RES0__INSTANCE3.BLINK_TIMER.ENO, code_BOOL}},  // 18
    {{"RES0__INSTANCE3", "BLINK_TIMER.IN"}, {&RES0__INSTANCE3.BLINK_TIMER.IN, code_BOOL}},  // 19
    {{"RES0__INSTANCE3", "BLINK_TIMER.PT"}, {&RES0__INSTANCE3.BLINK_TIMER.PT, code_TIME}},  // 20
    {{"RES0__INSTANCE3", "BLINK_TIMER.Q"}, {&RES0__INSTANCE3.BLINK_TIMER.Q, code_BOOL}},  // 21
    {{"RES0__INSTANCE3", "BLINK_TIMER.ET"}, {&RES0__INSTANCE3.BLINK_TIMER.ET, code_TIME}},  // 22
    {{"RES0__INSTANCE3", "BLINK_TIMER.PHASE"}, {&RES0__INSTANCE3.BLINK_TIMER.PHASE, code_SINT}},  // 23
    {{"RES0__INSTANCE3", "BLINK_TIMER.LAST_IN"}, {&RES0__INSTANCE3.BLINK_TIMER.LAST_IN, code_BOOL}},  // 24
    {{"RES0__INSTANCE3", "BLINK_TIMER.T_NOW"}, {&RES0__INSTANCE3.BLINK_TIMER.T_NOW, code_TIME}},  // 25
    {{"RES0__INSTANCE3", "BLINK_TIMER.T_START"}, {&RES0__INSTANCE3.BLINK_TIMER.T_START, code_TIME}},  // 26
    {{"RES0__INSTANCE3", "BLINK"}, {&RES0__INSTANCE3.BLINK, code_BOOL}},  // 27
    {{"RES0__INSTANCE3", "BLINK_RESET"}, {&RES0__INSTANCE3.BLINK_RESET, code_BOOL}},  // 28
    {{"RES0__INSTANCE4", "OUTPUT_00"}, {&RES0__INSTANCE4.OUTPUT_00, code_BOOL}},  // 29
    {{"RES0__INSTANCE4", "OUTPUT_01"}, {&RES0__INSTANCE4.OUTPUT_01, code_BOOL}},  // 30
    {{"RES0__INSTANCE4", "OUTPUT_02"}, {&RES0__INSTANCE4.OUTPUT_02, code_BOOL}},  // 31
    {{"RES0__INSTANCE4", "OUTPUT_03"}, {&RES0__INSTANCE4.OUTPUT_03, code_BOOL}},  // 32
    {{"RES0__INSTANCE4", "OUTPUT_04"}, {&RES0__INSTANCE4.OUTPUT_04, code_BOOL}},  // 33
    {{"RES0__INSTANCE4", "OUTPUT_05"}, {&RES0__INSTANCE4.OUTPUT_05, code_BOOL}},  // 34
    {{"RES0__INSTANCE4", "OUTPUT_06"}, {&RES0__INSTANCE4.OUTPUT_06, code_BOOL}},  // 35
    {{"RES0__INSTANCE4", "OUTPUT_07"}, {&RES0__INSTANCE4.OUTPUT_07, code_BOOL}},  // 36
    {{"RES0__INSTANCE4", "OUTPUT_08"}, {&RES0__INSTANCE4.OUTPUT_08, code_BOOL}},  // 37
    {{"RES0__INSTANCE4", "OUTPUT_09"}, {&RES0__INSTANCE4.OUTPUT_09, code_BOOL}},  // 38
    {{"RES0__INSTANCE4", "OUTPUT_10"}, {&RES0__INSTANCE4.OUTPUT_10, code_BOOL}},  // 39
    {{"RES0__INSTANCE4", "OUTPUT_11"}, {&RES0__INSTANCE4.OUTPUT_11, code_BOOL}},  // 40
    {{"RES0__INSTANCE4", "OUTPUT_12"}, {&RES0__INSTANCE4.OUTPUT_12, code_BOOL}},  // 41
    {{"RES0__INSTANCE4", "OUTPUT_13"}, {&RES0__INSTANCE4.OUTPUT_13, code_BOOL}},  // 42
    {{"RES0__INSTANCE4", "OUTPUT_14"}, {&RES0__INSTANCE4.OUTPUT_14, code_BOOL}},  // 43
};

// Taken from the list itself, so the sizes of both derived arrays follow when a row is added or
// removed.
constexpr std::size_t dbgvar_count = sizeof dbgvars / sizeof dbgvars[0];
// Stops the build when a row is lost or added without this number being changed, 16 + 13 + 15 rows
// as the list stands. It does not notice two rows that have changed places or a name paired with
// the wrong cell.
static_assert(dbgvar_count == 44, "the conveyor has 44 debuggable variables");

// Copies the row half of each entry and keeps its position, so entry i here and entry i of
// names_of_dbgvars() describe the same variable. Returns a std::array because a function cannot
// return a built-in array.
constexpr std::array<dbgvardsc_t, dbgvar_count> rows_of_dbgvars() {
    std::array<dbgvardsc_t, dbgvar_count> rows{};
    for (std::size_t i = 0; i < dbgvar_count; ++i) rows[i] = dbgvars[i].row;
    return rows;
}

// The name half of the same split; it must walk the list in the same order as rows_of_dbgvars(),
// as nothing else ties a name to its row.
constexpr std::array<plc::var_table::var_name, dbgvar_count> names_of_dbgvars() {
    std::array<plc::var_table::var_name, dbgvar_count> names{};
    for (std::size_t i = 0; i < dbgvar_count; ++i) names[i] = dbgvars[i].name;
    return names;
}

// The debug variable table: private to the debugger, reached through
// app_table().
constexpr std::array<dbgvardsc_t, dbgvar_count> dbgvardsc = rows_of_dbgvars();
// Parallel to dbgvardsc: index 20, for example, gives BLINK_TIMER.PT here and the TIME cell of
// that timer there.
constexpr std::array<plc::var_table::var_name, dbgvar_count> dbgvarnames = names_of_dbgvars();

}  // namespace

// Hands out pointers into the two constant arrays, which last as long as the program, so the
// caller has nothing to free. The one count, 44, holds for both arrays because both are sized by
// dbgvar_count.
plc::var_table::table plc::configuration::app_table() {
    return {dbgvardsc.data(), static_cast<uint32_t>(dbgvardsc.size()), dbgvarnames.data()};
}
