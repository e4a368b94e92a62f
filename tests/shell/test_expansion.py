"""Word expansion: quoting, parameters and their ${} forms, special
parameters, field splitting, keywords, unset variables, and bytes with
bit 7 set. sh_args prints each argument on a line of its own as <ARG>."""
import pytest

import kit_shell
from kit_shell import Case

CASES = [
    # Quoting.
    Case("quote-parts-one-word", "sh_args a'b c'd", "<ab cd>\n", posix=True),
    Case("empty-quotes-are-fields", "sh_args '' \"\" a''", "<>\n<>\n<a>\n", posix=True),
    Case("empty-unquoted-no-field", "x=; sh_args $x $y", "", posix=True),
    Case("single-quotes-literal", "x=v; sh_args '$x' '\\' 'a\"b'", "<$x>\n<\\>\n<a\"b>\n",
         posix=True),
    Case("backslash-outside-quotes", "sh_args \\$x \\\\ \\' a\\ b", "<$x>\n<\\>\n<'>\n<a b>\n",
         posix=True),
    # Inside double quotes a backslash goes only before $ ` " \ and newline.
    Case("backslash-in-double-quotes", 'sh_args "a\\b" "\\$x" "\\\\" "\\"" "%s\\n"',
         '<a\\b>\n<$x>\n<\\>\n<">\n<%s\\n>\n', posix=True),
    # Before a newline the backslash goes and the newline stays, quoted.
    Case("backslash-newline-in-double-quotes", 'sh_args "a\\\nb"', "<a\nb>\n"),
    Case("printf-format-survives", 'printf "%s\\n" x y', "x\ny\n", posix=True),
    # "$" is literal unless a parameter name follows.
    Case("dollar-literal", 'sh_args "^abc$" "$ x" "a$" $ "$"', "<^abc$>\n<$ x>\n<a$>\n<$>\n<$>\n",
         posix=True),
    # ... also where it starts a field: the character after it stays.
    Case("dollar-literal-starts-field", "x=VAL; sh_args $.x $/x $'$$' \"$\".x $%x",
         "<$.x>\n<$/x>\n<$$$>\n<$.x>\n<$%x>\n", posix=True),
    Case("dollar-literal-starts-field-elsewhere", "x=VAL; case $.x in VAL) echo bad;;"
         " '$.x') echo case;; esac; for w in $.a $+b; do sh_args $w; done;"
         " echo hi > $.out; cat '$.out'; test $.x = '$.x' && echo test",
         "case\n<$.a>\n<$+b>\nhi\ntest\n", posix=True),
    # Parameters.
    Case("set-and-unset-forms", 'x=; sh_args "${x-d}" "${y-d}" "${x+a}" "${y+a}" ${z=new} "$z"',
         "<>\n<d>\n<a>\n<>\n<new>\n<new>\n", posix=True),
    Case("default-word-expands", "y=v; sh_args ${x-$y} ${x-'$y'} ${x-\"a b\"}",
         "<v>\n<$y>\n<a b>\n", posix=True),
    Case("default-value-with-brace", "y='a}b'; sh_args ${x-$y}", "<a}b>\n", posix=True),
    # There are no ":" forms: the name is "x:".
    Case("no-colon-forms", 'x=1; sh_args "${x:-y}"', "<y>\n"),
    Case("question-form", "echo ${x?}; echo not", err="missing value for x\n", status=255),
    Case("question-form-word", "echo ${x?gone away}", err="gone away\n", status=255),
    Case("question-form-set", 'x=1; echo ${x?no}', "1\n", posix=True),
    Case("assign-to-positional", "echo ${1=a}", err="cannot use ${...=...} with $n\n",
         status=255),
    Case("assign-to-readonly", "readonly r; echo ${r=1}", err="r is read-only\n", status=255),
    Case("positional-unset-default", 'sh_args "$1" ${1-x}', "<>\n<x>\n", posix=True),
    Case("positional-tenth", 'sh_args ${10} $10 ${12345}', "<j>\n<a0>\n",
         args=list("abcdefghij"), posix=True),
    Case("special-parameters", 'false; sh_args $# "$?" "$1"', "<2>\n<1>\n<a b>\n",
         args=["a b", "c"], posix=True),
    Case("status-minus-one-reads-unsigned", "nosuch 2>/dev/null; x=$?; cd /nonexistent; echo $?",
         err="/nonexistent: bad directory\n", status=255),
    Case("star-one-parameter-splits", 'sh_args $* "$*"', "<a>\n<b>\n<a b>\n", args=["a b"],
         posix=True),
    Case("star-no-parameters", "sh_args $* $@", "", posix=True),
    # $* and $@ are the same: the words joined by blanks.
    Case("at-is-star", 'sh_args "$@" $@', "<a b c>\n<a>\n<b>\n<c>\n", args=["a b", "c"]),
    Case("parameters-are-data", "sh_args $* $1", "<a'b>\n<\"c>\n<a'b>\n",
         args=["a'b", '"c'], posix=True),
    Case("values-are-data", "x='a\\b' y=\"a'b\" z='*'; sh_args $x $y \"$z\"",
         "<a\\b>\n<a'b>\n<*>\n", posix=True),
    # Field splitting.
    Case("split-default-ifs", 'x="  1  2 "; sh_args $x "$x"', "<1>\n<2>\n<  1  2 >\n", posix=True),
    Case("assignment-keeps-blanks", 'x="1  2"; A=$x; sh_args "$A"', "<1  2>\n", posix=True),
    Case("split-other-ifs", "IFS=:; x=a:b; sh_args $x", "<a>\n<b>\n", posix=True),
    # Unquoted IFS characters split literal text too.
    Case("ifs-splits-literal-text", "IFS=:; sh_args a:b", "<a>\n<b>\n"),
    Case("case-word-not-split", 'x="a b"; case $x in "a b") echo one;; *) echo two;; esac',
         "one\n", posix=True),
    Case("redirection-target-not-split", 'x="a b"; echo hi > $x; cat "a b"', "hi\n", posix=True),
    # Keywords: -k finds assignments anywhere in a command.
    Case("keywords", "set -k; sh_args a x=1 b; echo $x", "<a>\n<b>\n1\n"),
    Case("unset-is-error-with-u", "set -u; x=; echo \"[$x]\"; echo $y", "[]\n",
         "unset variable: y\n", 255),
    # Bytes with bit 7 set are data, never quote marks.
    Case("eight-bit-values", "x=\xc3\xa9; sh_args $x\xc3\xa9 \"$x\" '\xc3\xa9'",
         "<\xc3\xa9\xc3\xa9>\n<\xc3\xa9>\n<\xc3\xa9>\n", posix=True),
    Case("eight-bit-ifs", "IFS=\xa9; x=a\xa9b; sh_args $x", "<a>\n<b>\n"),
    Case("bit7-bytes-every-value", "x=\xff\x80\xe1; sh_args \"$x\" $x",
         "<\xff\x80\xe1>\n<\xff\x80\xe1>\n", posix=True),
]


results, test_table = kit_shell.table(CASES)
