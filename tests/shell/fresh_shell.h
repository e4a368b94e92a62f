// A shell state from nothing for the unit tests: a new arena, no
// variables, an empty input stack, the default IFS.
#pragma once

#include "shell/area.h"
#include "shell/input.h"
#include "shell/lexer.h"
#include "shell/vars.h"

inline void fresh_shell() {
    using namespace msh;
    init_arena();
    current_area = 1;
    variable_list = nullptr;
    var_status = nullptr;
    env = shell_environment{token_text, 0, -1, nullptr, 10, nullptr};
    var_ifs = find_variable("IFS");
    set_variable(var_ifs, " \t\n");
}
