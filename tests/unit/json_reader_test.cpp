/*
 * Pins what read_bool yields for both literals and, for anything else, the exact fault text with
 * its line and column.
 */
#include "json_reader.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace bridge {
namespace {

// The value read, or the fault as the parser reports it.
std::string read_bool_of(const std::string& text)
{
    JsonReader json(text);
    bool value = false;
    if (!json.read_bool(value)) return json.fault_text();
    return value ? "true" : "false";
}

TEST(JsonReaderReadBool, ReadsTheTwoLiteralsAndNamesAnythingElse)
{
    EXPECT_EQ(read_bool_of("true"), "true");
    EXPECT_EQ(read_bool_of(" \tfalse"), "false");
    // The column tells how far the reader had got: a quoted true is consumed to its sixth
    // character before its type is refused, while a map is refused at column 0, with its brace not
    // yet counted.
    EXPECT_EQ(read_bool_of("\"true\""), "invalid type: string \"true\", expected a boolean at line 1 column 6");
    EXPECT_EQ(read_bool_of("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1");
    EXPECT_EQ(read_bool_of("null"), "invalid type: null, expected a boolean at line 1 column 4");
    EXPECT_EQ(read_bool_of("{}"), "invalid type: map, expected a boolean at line 1 column 0");
    EXPECT_EQ(read_bool_of("tru"), "EOF while parsing a value at line 1 column 3");
    EXPECT_EQ(read_bool_of("fals3"), "expected ident at line 1 column 5");
    EXPECT_EQ(read_bool_of(""), "EOF while parsing a value at line 1 column 0");
}

}  // namespace
}  // namespace bridge
