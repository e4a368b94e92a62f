// The lexer on string input: words keep their quoting, operators,
// redirection flags and units, reserved words only where a command starts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fresh_shell.h"
#include "shell/parser.h"

using namespace msh;

namespace {

// Describes the token just returned by reading the lexer's globals, so it has to run before the
// next call of next_token overwrites them. A redirection becomes operator, flags, "u" and unit:
// 2>&1 starts with ">36u2", flags 36 on unit 2.
std::string name(int t) {
    switch (t) {
    case TOKEN_WORD:
        return "W:" + std::string(token_value_word);
    case '<': case '>':
        return std::string(1, char(t)) + std::to_string(token_value) + "u" +
               std::to_string(pending_unit);
    case '\n':
        return "NL";
    case TOKEN_AND:
        return "&&";
    case TOKEN_OR:
        return "||";
    case TOKEN_BREAK:
        return ";;";
    case TOKEN_IF:
        return "if";
    case TOKEN_DO:
        return "do";
    case TOKEN_DOT:
        return "dot";
    case '{':
        return "{";
    case '}':
        return "}";
    default:
        return std::string(1, char(t));
    }
}

// Tokens of one line, as names.
std::vector<std::string> lex(const char *text) {
    fresh_shell();
    // An ended source below keeps the stack from running out.
    input_argument bottom = string_argument(nullptr, false);
    push_input_source(&bottom, read_string);
    input_argument a = string_argument(text, false);
    // This reader supplies a newline after the text, which is why each expected list ends in NL
    // though no input does.
    push_input_source(&a, read_string_newline);
    env.io_base = env.io_top;
    peek_token = 0;
    at_line_start = 1;
    open_constructs = 0;
    std::vector<std::string> out;
    for (;;) {
        // Reset for each token, so that "u-1" means no unit stood directly before the operator: in
        // "2 >f" the 2 is a word and the > shows -1.
        pending_unit = -1;
        int t = next_token(0);
        if (t == 0)
            break;
        out.push_back(name(t));
    }
    return out;
}

using V = std::vector<std::string>;

// The "if" row shows position and quoting together: the first is reserved, the quoted one stays a
// word with its quotes, the last is a plain argument. In the brace row "}" is reserved again
// because ";" lets a new command start.
TEST(Lexer, Table) {
    struct {
        const char *text;
        V tokens;
    } table[] = {
        {"echo a'b c'd", {"W:echo", "W:a'b c'd", "NL"}},
        {"a\"x y\"b $v ${w}z", {"W:a\"x y\"b", "W:$v", "W:${w}z", "NL"}},
        {"2>&1 2 >f", {">36u2", "W:1", "W:2", ">4u-1", "W:f", "NL"}},
        {"a <<& b", {"W:a", "<2u-1", "&", "W:b", "NL"}},
        {"a <&0 >>l", {"W:a", "<33u-1", "W:0", ">12u-1", "W:l", "NL"}},
        {"a^b|c", {"W:a", "|", "W:b", "|", "W:c", "NL"}},
        {"a &; b ;; c || d && e", {"W:a", "&", ";", "W:b", ";;", "W:c", "||", "W:d", "&&", "W:e", "NL"}},
        {"a#b #c d", {"W:a#b", "NL"}},
        {"if \"if\" if", {"if", "W:\"if\"", "W:if", "NL"}},
        {"{ . x; }", {"{", "dot", "W:x", ";", "}", "NL"}},
        {"echo } {", {"W:echo", "W:}", "W:{", "NL"}},
        {"(a)", {"(", "W:a", ")", "NL"}},
        {"a\\\nb", {"W:ab", "NL"}},
        {"x='a\\\nb'", {"W:x='a\\\nb'", "NL"}},
    };
    for (auto &row : table)
        EXPECT_EQ(lex(row.text), row.tokens) << row.text;
}

TEST(Lexer, BackslashMarksOutsideQuotes) {
    V t = lex("\\$x \"\\n\\$\"");
    ASSERT_EQ(t.size(), 3u);
    // Outside quotes the backslash itself is gone and the character carries bit 7: '$' (0x24)
    // becomes the single byte 0xa4.
    EXPECT_EQ(t[0], std::string("W:") + char('$' | 0x80) + "x");
    // Inside double quotes only $ ` " \ and newline lose the backslash.
    EXPECT_EQ(t[1], std::string("W:\"") + char('\\' | 0x80) + "n" + char('$' | 0x80) + "\"");
}

TEST(Lexer, HighBytesAreData) {
    // "é" is two bytes with bit 7 set: each is stored as 0x80 and itself.
    V t = lex("\xc3\xa9'\xc3\xa9'");
    ASSERT_EQ(t.size(), 2u);
    // Without the 0x80 in front, the data byte 0xc3 could not be told from a quoted 'C' (0x43 |
    // 0x80).
    EXPECT_EQ(t[0], "W:\x80\xc3\x80\xa9'\x80\xc3\x80\xa9'");
}

// A lexer error ends the process with status 255, so each call runs in a child. The anchored
// patterns require the message to be all that reaches stderr.
TEST(LexerDeath, Errors) {
    EXPECT_EXIT(lex("a <> b"), testing::ExitedWithCode(255), "^syntax error\n$");
    EXPECT_EXIT(lex("echo 'abc"), testing::ExitedWithCode(255), "^no closing '\n$");
    EXPECT_EXIT(lex("echo `abc"), testing::ExitedWithCode(255), "^no closing `\n$");
    std::string big = "echo " + std::string(2100, 'x');
    EXPECT_EXIT(lex(big.c_str()), testing::ExitedWithCode(255), "^word too long\n$");
}

} // namespace
