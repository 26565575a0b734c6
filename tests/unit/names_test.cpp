// How names are shown in sonvey's lines: as they are, or quoted as the shell
// quotes a name that holds control characters.

#include "src/names.h"

#include <gtest/gtest.h>

TEST(ShownName, PlainNamesStayAsTheyAre)
{
    // Quotes, backslashes, a leading $' and printable UTF-8 do not bring on quoting by themselves,
    // so "$'x'" comes back unchanged.
    char const* const names[] = {
        "Speakers", "HDMI*", "tone.wav", "it's a \\ name", "Kopfhörer — äußerst", "🔊 out", "", "$'x'",
    };
    for (char const* name : names)
        EXPECT_EQ(shown_name(name), name);
    // A null name gives the same empty text as an empty one.
    EXPECT_EQ(shown_name(nullptr), "");
}

// Once one byte needs escaping the whole name is wrapped in $'...', and its quotes and backslashes
// are then escaped too.
TEST(ShownName, ControlsAndBytesThatAreNotUtf8AreEscaped)
{
    struct {
        char const* what;
        char const* name;
        // Bytes without a letter escape become three octal digits each: U+009B is the bytes C2 9B,
        // hence \302\233. Backslashes are doubled here for C++ only.
        char const* shown;
    } const cases[] = {
        { "a newline", "no\nsuch.wav", "$'no\\nsuch.wav'" },
        { "an escape sequence", "\x1b[2J", "$'\\033[2J'" },
        { "the C escapes by letter", "\a\b\t\n\v\f\r", "$'\\a\\b\\t\\n\\v\\f\\r'" },
        { "DEL", "a\x7f", "$'a\\177'" },
        { "a quote and a backslash beside a control", "it's\\\t", "$'it\\'s\\\\\\t'" },
        { "a C1 control in UTF-8", "k\xc2\x9bz", "$'k\\302\\233z'" },
        { "a lone continuation byte", "a\x9b", "$'a\\233'" },
        { "a character cut at the end", "f\xc3", "$'f\\303'" },
        { "an overlong slash", "\xc0\xaf", "$'\\300\\257'" },
        { "a surrogate", "\xed\xa0\x80", "$'\\355\\240\\200'" },
        { "printable UTF-8 beside a control stays", "für\n", "$'für\\n'" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shown_name(c.name), c.shown);
    }
}
