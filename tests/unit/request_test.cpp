/*
 * Checks request parsing, request validation and the lists built for sending, by feeding literal
 * lines and structs and comparing exact results. A line goes through parse_request, or
 * parse_update for changes to a shown notification, and yields a struct or an error with its
 * column. The parser judges only the form of the JSON, so values out of range reach
 * validate_request, which reports the first failed check. Error texts are compared in full, so a
 * changed wording, member order or column rule shows up here. Cases run from tables, with the
 * shared loops in expect_parse_failures and expect_verdicts.
 */
#include "request.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace bridge {
namespace {

using namespace std::string_literals;

// The smallest request used here that passes validation, shared as the expected result and as the
// base that other cases copy and change. Positional initialisers in these tests rely on the member
// order title, body, actions, app_name, app_icon, desktop_entry, urgency, activation_token, reply.
// A member inserted among them shifts the values that follow.
const ShowRequest tbA{"T", "B", {"A"}};

// One input line with the one message it must give. The line is a std::string, not a C string, so
// that it can hold a NUL byte and still keep the text behind it.
struct ParseFailure {
    std::string line;
    std::string message;
};

// Each line fails to parse (as a request, or with `parse` as another
// form) with exactly its message.
template <class Parse = decltype(&parse_request)>
void expect_parse_failures(const std::vector<ParseFailure>& cases, Parse parse = &parse_request)
{
    for (const auto& c : cases) {
        // A default argument is lost when a function is called through a pointer, so the Keep
        // argument that other tests leave out has to be passed here.
        const auto parsed = parse(c.line, Keep::everything);
        // A line that parses is recorded as a failure and skipped, because there is no error to
        // read from it. The loop then goes on, so one run shows all wrong cases of a table.
        if (parsed) {
            ADD_FAILURE() << "parsed: " << c.line;
            continue;
        }
        // A single message: the run adds its own context above it.
        EXPECT_EQ(parsed.error().messages(), std::vector<std::string>{c.message}) << "line: " << c.line;
    }
}

// The column is the number of bytes read when the fault is noticed. Nothing read gives column 0,
// and three blanks give 3, a tab counting as one byte. The complete object below is 40 bytes long,
// so a brace directly behind it is reported at 41, and an x after one space at 42.
TEST(ParseRequest, EmptyOrTrailingInputIsReportedWhereTheLineEnds)
{
    expect_parse_failures({
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {" \t\r", "EOF while parsing a value at line 1 column 3"},
        {R"({"title":"T","body":"B","actions":["A"]} x)", "trailing characters at line 1 column 42"},
        {R"(["T","B",["A"]]])", "trailing characters at line 1 column 16"},
        {R"({"title":"T","body":"B","actions":["A"]}{})", "trailing characters at line 1 column 41"},
    });
}

// An unknown or repeated key is reported at its closing quote, before the colon or the value is
// looked at: in {"x":1} that is byte 4. A missing member can be known only when the object closes,
// so {"title":"T"} is reported at byte 13, its last.
TEST(ParseRequest, MemberFaultsCountTheBytesReadSoFar)
{
    // The keys appear in the order in which the parser lists them. A new request member has to be
    // added here as well, or the unknown-field cases fail.
    const std::string expected_keys =
        ", expected one of `title`, `body`, `actions`, `app_name`, `app_icon`, `desktop_entry`, `urgency`, "
        "`activation_token`, `reply`, `progress`, `image`, `sound`, `sound_file`, `silent`, `category`, `transient`, "
        "`resident`, `timeout_ms`, `without_actions`";
    expect_parse_failures({
        {R"({"title":"T"})", "missing field `body` at line 1 column 13"},
        {R"({"body":"B","actions":["A"]})", "missing field `title` at line 1 column 28"},
        {R"({})", "missing field `title` at line 1 column 2"},
        {R"({"x":1})", "unknown field `x`" + expected_keys + " at line 1 column 4"},
        {R"({"Title":"T","body":"B","actions":["A"]})", "unknown field `Title`" + expected_keys + " at line 1 column 8"},
        {R"({"title":"T","body":"B","actions":["A"],"extra":1})",
         "unknown field `extra`" + expected_keys + " at line 1 column 47"},
        {R"({"ti\u0074le":"T","ti\u0074le":"U"})", "duplicate field `title` at line 1 column 30"},
        {R"({"title":"T","body":"B","body":"B"})", "duplicate field `body` at line 1 column 30"},
        {R"({"actions":[],"actions":["A"]})", "duplicate field `actions` at line 1 column 23"},
        // The first fault from the left wins over anything after it.
        {R"({"Title":"T")", "unknown field `Title`" + expected_keys + " at line 1 column 8"},
        {R"({"title":"T","title":5})", "duplicate field `title` at line 1 column 20"},
        {R"({"title":5,"x":1})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"body":"B","x":1})", "unknown field `x`" + expected_keys + " at line 1 column 15"},
    });
}

// A scalar is read to its end before its type is refused, so {"title":null} gives column 13, the
// last byte of null. An array or object is refused before its opening bracket is consumed, so
// {"title":[]} gives column 9, the colon.
TEST(ParseRequest, InvalidTypesNameWhatWasFound)
{
    expect_parse_failures({
        // The whole request.
        {"null", "invalid type: null, expected struct ShowRequest at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected struct ShowRequest at line 1 column 4"},
        {" false ", "invalid type: boolean `false`, expected struct ShowRequest at line 1 column 6"},
        {"-5", "invalid type: integer `-5`, expected struct ShowRequest at line 1 column 2"},
        {"18446744073709551615",
         "invalid type: integer `18446744073709551615`, expected struct ShowRequest at line 1 column 20"},
        {"18446744073709551616",
         "invalid type: floating point `18446744073709552000.0`, expected struct ShowRequest at line 1 column 20"},
        {"1.5", "invalid type: floating point `1.5`, expected struct ShowRequest at line 1 column 3"},
        {"1e3", "invalid type: floating point `1000.0`, expected struct ShowRequest at line 1 column 3"},
        {"1E-7", "invalid type: floating point `0.0000001`, expected struct ShowRequest at line 1 column 4"},
        {"-0", "invalid type: floating point `-0.0`, expected struct ShowRequest at line 1 column 2"},
        // 2^-24: the doubles just above are twice as far apart as those below,
        // and the shortest text that reads back lies above the value.
        {"5.9604644775390625e-8",
         "invalid type: floating point `0.00000005960464477539063`, expected struct ShowRequest at line 1 column 21"},
        {"-9.9999999999999999e22",
         "invalid type: floating point `-100000000000000000000000.0`, expected struct ShowRequest at line 1 column 22"},
        {R"("x")", R"(invalid type: string "x", expected struct ShowRequest at line 1 column 3)"},
        {R"("a\"b\\c\nd\u0001\u007f")",
         R"(invalid type: string "a\"b\\c\nd\u{1}\u{7f}", expected struct ShowRequest at line 1 column 24)"},
        // Members and elements.
        {R"({"title":null})", "invalid type: null, expected a string at line 1 column 13"},
        {R"({"title":"T","body":false})", "invalid type: boolean `false`, expected a string at line 1 column 25"},
        {R"({"title":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 12"},
        {R"({"title":1e3})", "invalid type: floating point `1000.0`, expected a string at line 1 column 12"},
        {R"({"title":[]})", "invalid type: sequence, expected a string at line 1 column 9"},
        {R"({"title":{}})", "invalid type: map, expected a string at line 1 column 9"},
        {R"({"title":"T","body":"B","actions":"A"})",
         R"(invalid type: string "A", expected a sequence at line 1 column 37)"},
        {R"({"title":"T","body":"B","actions":null})", "invalid type: null, expected a sequence at line 1 column 38"},
        {R"({"title":"T","body":"B","actions":{}})", "invalid type: map, expected a sequence at line 1 column 34"},
        {R"({"title":"T","body":"B","actions":[-5]})", "invalid type: integer `-5`, expected a string at line 1 column 37"},
        {R"({"title":"T","body":"B","actions":["A",null]})", "invalid type: null, expected a string at line 1 column 43"},
        {R"({"title":"T","body":"B","actions":[["A"]]})", "invalid type: sequence, expected a string at line 1 column 35"},
        {R"(["T",5,["A"]])", "invalid type: integer `5`, expected a string at line 1 column 6"},
        {R"(["T","B","A"])", R"(invalid type: string "A", expected a sequence at line 1 column 12)"},
    });
}

// The array form gives title, body and actions by position. The reader expects the closing bracket
// after the third element, so a fourth one is reported as trailing characters at its first byte:
// in ["T","B",["A"],"x"] the third element ends at byte 14, the comma is 15 and the quote 16.
TEST(ParseRequest, ArrayFormNeedsTwoOrThreeElements)
{
    const std::string expected = ", expected struct ShowRequest with 3 elements";
    expect_parse_failures({
        {"[]", "invalid length 0" + expected + " at line 1 column 2"},
        {R"(["T"])", "invalid length 1" + expected + " at line 1 column 5"},
        {R"(["T","B",["A"],"x"])", "trailing characters at line 1 column 16"},
        {R"(["T","B",["A"],[]])", "trailing characters at line 1 column 16"},
    });
    // Leaving out the third element gives an empty action list instead of a fault. The parser
    // accepts this, while validation refuses the same request for having no actions.
    const auto two = parse_request(R"(["T","B"])");
    // The streamed text is evaluated only when the assertion fails, so error() is read only when
    // there is an error. ASSERT also leaves the test before the dereference below could touch an
    // empty result.
    ASSERT_TRUE(two.has_value()) << two.error().to_string();
    EXPECT_EQ(*two, (ShowRequest{"T", "B", {}}));
    const auto three = parse_request(R"(["T","B",["A"]])");
    ASSERT_TRUE(three.has_value()) << three.error().to_string();
    EXPECT_EQ(*three, tbA);
}

// These faults concern the JSON text itself, before its members have a meaning. The column
// includes the byte that revealed the fault: in {"title" "T"} the key ends at 8, the space is 9,
// and the quote found in place of a colon is 10.
TEST(ParseRequest, MalformedJsonIsReportedAtTheOffendingByte)
{
    expect_parse_failures({
        {R"({"title":"\q"})", "invalid escape at line 1 column 12"},
        {R"({"title":"\u12"})", "invalid escape at line 1 column 16"},
        {R"({"title":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 16"},
        {R"({"title":"\ud800"})", "unexpected end of hex escape at line 1 column 17"},
        {R"({"title":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 22"},
        {"{\"title\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
        {"{\"title\":\"a\0b\"}"s, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
        {R"({"title":"T)", "EOF while parsing a string at line 1 column 11"},
        {R"({"title" "T"})", "expected `:` at line 1 column 10"},
        {R"({"title")", "EOF while parsing an object at line 1 column 8"},
        {R"({"title":"T" "body":"B"})", "expected `,` or `}` at line 1 column 14"},
        {R"({"title":"T",})", "trailing comma at line 1 column 14"},
        {R"({"title":"T","body":"B","actions":["A",]})", "trailing comma at line 1 column 40"},
        {R"(["T","B",["A"],])", "trailing comma at line 1 column 16"},
        {R"({title:"T"})", "key must be a string at line 1 column 2"},
        {R"({"title":tru})", "expected ident at line 1 column 13"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"x", "expected value at line 1 column 1"},
    });
}

TEST(ParseRequest, AcceptsAnyMemberOrderWhitespaceAndTheArrayForm)
{
    // Six spellings of one request. The fourth places spaces, tabs and carriage returns around the
    // braces, colons and commas, which must change nothing. It is an ordinary literal because a
    // raw string would keep \t as two characters.
    const std::string lines[] = {
        R"({"title":"T","body":"B","actions":["A"]})",
        R"({"actions":["A"],"body":"B","title":"T"})",
        R"({"body":"B","title":"T","actions":["A"]})",
        " \t{ \"title\" : \"T\" ,\r\"body\"\t:\"B\" , \"actions\" : [ \"A\" ] } \t\r",
        R"(["T","B",["A"]])",
        R"( [ "T" , "B" , [ "A" ] ] )",
    };
    for (const auto& line : lines) {
        const auto parsed = parse_request(line);
        // ASSERT returns from the whole test, so the first line that fails to parse also ends the
        // loop. The line is part of the message because the loop alone would not tell which
        // spelling failed.
        ASSERT_TRUE(parsed.has_value()) << line << ": " << parsed.error().to_string();
        EXPECT_EQ(*parsed, tbA) << line;
    }
}

// Leaving out an identity member is accepted, but giving it null is a type fault. Validation, not
// the parser, decides whether the text itself is acceptable.
TEST(ParseRequest, IdentityMembersAreOptionalStrings)
{
    // An unfinished object that ends in a comma, so a case appends its members and the closing
    // brace. It is 40 bytes long, and the columns below are 40 plus the offset in the appended
    // part: "app_name":5 is 12 bytes, hence column 52.
    const std::string tb = R"({"title":"T","body":"B","actions":["A"],)";
    // A repeated member is refused even when both values are the same, and identity members do not
    // make up for a required one. The case with urgency and title but no body is still refused for
    // the missing body.
    expect_parse_failures({
        {tb + R"("app_name":5})", "invalid type: integer `5`, expected a string at line 1 column 52"},
        {tb + R"("app_icon":null})", "invalid type: null, expected a string at line 1 column 55"},
        {tb + R"("desktop_entry":["x"]})", "invalid type: sequence, expected a string at line 1 column 56"},
        {tb + R"("urgency":2})", "invalid type: integer `2`, expected a string at line 1 column 51"},
        {tb + R"("urgency":{}})", "invalid type: map, expected a string at line 1 column 50"},
        {tb + R"("app_name":"a","app_name":"a"})", "duplicate field `app_name` at line 1 column 65"},
        {tb + R"("app_icon":"a","app_icon":"b"})", "duplicate field `app_icon` at line 1 column 65"},
        {tb + R"("desktop_entry":"a","desktop_entry":"a"})", "duplicate field `desktop_entry` at line 1 column 75"},
        {tb + R"("urgency":"low","urgency":"low"})", "duplicate field `urgency` at line 1 column 65"},
        {R"({"urgency":"low","title":"T"})", "missing field `body` at line 1 column 29"},
        {tb + R"("app_name":"a)", "EOF while parsing a string at line 1 column 53"},
    });

    // The members are written as they stand in the JSON, without a leading comma. The expected
    // request holds the three required members plus whatever the text adds.
    struct Case {
        std::string members;
        ShowRequest expected;
    };
    // In the expected values {} stands for a member that was not given, and "" for one given as
    // empty text. The two compare unequal, and the last case relies on that. The accented app_name
    // is written directly in the JSON and expected as its two UTF-8 bytes, so this source has to
    // be stored as UTF-8.
    const Case cases[] = {
        {"", tbA},
        {R"("app_name":"Mail")", {"T", "B", {"A"}, "Mail"}},
        {R"("app_icon":"/usr/share/icons/x.png")", {"T", "B", {"A"}, {}, "/usr/share/icons/x.png"}},
        {R"("desktop_entry":"org.example.Mail")", {"T", "B", {"A"}, {}, {}, "org.example.Mail"}},
        {R"("urgency":"low")", {"T", "B", {"A"}, {}, {}, {}, Urgency::low}},
        {R"("urgency":"normal")", {"T", "B", {"A"}, {}, {}, {}, Urgency::normal}},
        {R"("urgency":"critical")", {"T", "B", {"A"}, {}, {}, {}, Urgency::critical}},
        {R"("urgency":"critical","app_icon":"file:///i.png","desktop_entry":"m","app_name":"é")",
         {"T", "B", {"A"}, "\xc3\xa9", "file:///i.png", "m", Urgency::critical}},
        // Empty and unknown values are read; validation refuses them.
        {R"("app_name":"","app_icon":"","desktop_entry":"")", {"T", "B", {"A"}, "", "", ""}},
    };
    for (const auto& c : cases) {
        // The comma is added only when there are members to follow. Otherwise the empty case would
        // end in a trailing comma, which the parser refuses.
        const std::string line = R"({"title":"T","body":"B","actions":["A"])" +
                                 (c.members.empty() ? "" : "," + c.members) + "}";
        const auto parsed = parse_request(line);
        ASSERT_TRUE(parsed.has_value()) << line << ": " << parsed.error().to_string();
        EXPECT_EQ(*parsed, c.expected) << line;
    }
    // The urgency names must match exactly: no other case, no trailing space and no longer word. A
    // name that does not match is kept as a value outside the named ones, so that validation can
    // tell a wrong urgency from one that was left out.
    for (const std::string name : {"", "Low", "urgent", "critical ", "criticalx"}) {
        const auto parsed = parse_request(tb + R"("urgency":")" + name + "\"}");
        ASSERT_TRUE(parsed.has_value()) << name;
        ASSERT_TRUE(parsed->urgency.has_value()) << name;
        // The test asks only that the value lies above critical, not for a particular number. This
        // needs critical to stay the last named urgency; a further one placed behind it would make
        // the check too weak or wrong.
        EXPECT_GT(*parsed->urgency, Urgency::critical) << name;
    }
}

// Type faults come from the spelling of a number and not from its size. 50.0 is refused although
// it equals 50, while 101 is read as an integer and left to validation.
TEST(ParseRequest, CarriedMembersHaveTheirJsonTypes)
{
    const std::string tb = R"({"title":"T","body":"B","actions":["A"],)";
    // The prefix is again 40 bytes. In "progress":05 the zero is byte 52 and already a complete
    // number, so the digit behind it is the fault at 53. A minus sign alone fails at the same
    // column, on the brace that stands where a digit should be. The timeout of 20 digits is one
    // past the unsigned 64-bit range, so it is named as a floating point and refused as such.
    expect_parse_failures({
        // A fraction is no integer, whatever its value.
        {tb + R"("progress":1.5})", "invalid type: floating point `1.5`, expected an integer at line 1 column 54"},
        {tb + R"("progress":50.0})", "invalid type: floating point `50.0`, expected an integer at line 1 column 55"},
        {tb + R"("progress":1e2})", "invalid type: floating point `100.0`, expected an integer at line 1 column 54"},
        {tb + R"("progress":"50"})", R"(invalid type: string "50", expected an integer at line 1 column 55)"},
        {tb + R"("progress":null})", "invalid type: null, expected an integer at line 1 column 55"},
        {tb + R"("progress":true})", "invalid type: boolean `true`, expected an integer at line 1 column 55"},
        {tb + R"("progress":05})", "invalid number at line 1 column 53"},
        {tb + R"("progress":-})", "invalid number at line 1 column 53"},
        {tb + R"("timeout_ms":18446744073709551616})",
         "invalid type: floating point `18446744073709552000.0`, expected an integer at line 1 column 73"},
        {tb + R"("timeout_ms":-1.0})", "invalid type: floating point `-1.0`, expected an integer at line 1 column 57"},
        {tb + R"("silent":1})", "invalid type: integer `1`, expected a boolean at line 1 column 50"},
        {tb + R"("transient":"true"})", R"(invalid type: string "true", expected a boolean at line 1 column 58)"},
        {tb + R"("resident":null})", "invalid type: null, expected a boolean at line 1 column 55"},
        {tb + R"("silent":tru})", "expected ident at line 1 column 53"},
        {tb + R"("image":5})", "invalid type: integer `5`, expected a string at line 1 column 49"},
        {tb + R"("category":["im"]})", "invalid type: sequence, expected a string at line 1 column 51"},
        {tb + R"("without_actions":true})", "invalid type: boolean `true`, expected a string at line 1 column 62"},
        {tb + R"("progress":1,"progress":2})", "duplicate field `progress` at line 1 column 63"},
    });

    // The adjacent raw strings are joined by the compiler before the plus is applied, so they form
    // one line of JSON. The request sets the members carried from progress onward together, which
    // shows that one does not overwrite another.
    const auto parsed = parse_request(
        tb + R"("progress":42,"image":"/tmp/a b.png","sound":"message-new-instant","sound_file":"/s.oga",)"
             R"("silent":true,"category":"im.received","transient":true,"resident":false,"timeout_ms":-1,)"
             R"("without_actions":"show"})");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    // Designated initialisers have to follow the declaration order of the struct. Members not
    // named keep their defaults, so the comparison also shows that parsing left app_name, urgency
    // and reply unset.
    EXPECT_EQ(*parsed, (ShowRequest{.title = "T", .body = "B", .actions = {"A"}, .progress = 42,
                                    .image = "/tmp/a b.png", .sound = "message-new-instant", .sound_file = "/s.oga",
                                    .silent = true, .category = "im.received", .transient = true, .resident = false,
                                    .timeout_ms = -1, .without_actions = WithoutActions::show}));

    // Integers are read whole, however far out of range; validation judges them.
    struct Number {
        // The number as spelled in the JSON, kept as text because some of the values below do not
        // fit the signed 64-bit result.
        std::string text;
        std::int64_t value;
    };
    // Integers beyond the signed 64-bit range are clamped to its nearest end: 18446744073709551615
    // reads as INT64_MAX and -9223372036854775809 as INT64_MIN. Both ends lie outside the accepted
    // timeouts, so clamping cannot turn a bad value into a good one. The text -0 reads as 0 here,
    // although the type fault for a whole request names it as a floating point.
    for (const Number& n : std::vector<Number>{{"0", 0},
                                               {"-0", 0},
                                               {"101", 101},
                                               {"-1", -1},
                                               {"2147483648", 2147483648},
                                               {"9223372036854775807", INT64_MAX},
                                               {"18446744073709551615", INT64_MAX},
                                               {"-9223372036854775808", INT64_MIN},
                                               {"-9223372036854775809", INT64_MIN}}) {
        const auto read = parse_request(tb + R"("timeout_ms":)" + n.text + "}");
        ASSERT_TRUE(read.has_value()) << n.text << ": " << read.error().to_string();
        // The optional is compared with the number directly. An empty optional equals no number,
        // so a timeout that was lost fails here without a check of its own.
        EXPECT_EQ(read->timeout_ms, n.value) << n.text;
    }
}

// An update has three outcomes for a member: left out keeps the shown value, a value replaces it,
// and null goes back to the default. Parsing yields only the changes; updated_request combines
// them with the request being shown.
TEST(ParseUpdate, ChangesTheMembersGivenAndNullRestoresADefault)
{
    // The members that a case below sets to null start away from their defaults, so a null that
    // was ignored would be noticed. The sound, sound_file, category and transient members start
    // unset for the opposite reason: the last case has to bring them in.
    const ShowRequest shown{.title = "T", .body = "B", .actions = {"A", "B"}, .app_name = "Mail", .app_icon = "mail",
                            .desktop_entry = "mail", .urgency = Urgency::critical, .progress = 10,
                            .image = "/i.png", .silent = true, .resident = true, .timeout_ms = 5000,
                            .without_actions = WithoutActions::show};
    struct Case {
        std::string line;
        ShowRequest expected;
    };
    // Works on a copy of the shown request, so an expected value lists only what differs and
    // states at the same time that the rest stays as it was. The cases are independent, since none
    // changes the shared request.
    const auto with = [&](auto change) {
        ShowRequest request = shown;
        change(request);
        return request;
    };
    const Case cases[] = {
        {R"({"update":{}})", shown},
        {R"({ "update" : { "progress" : 90 } })", with([](ShowRequest& r) { r.progress = 90; })},
        {R"({"update":{"title":"T2","body":"","actions":["X"]}})", with([](ShowRequest& r) {
             // Given members replace the old ones entirely. The action list A, B becomes just X
             // instead of growing, and an empty body is a real value that clears the text, not a
             // sign to keep the old one.
             r.title = "T2";
             r.body = "";
             r.actions = {"X"};
         })},
        {R"({"update":{"progress":null,"image":null,"silent":null,"resident":false,"timeout_ms":null,)"
         R"("app_icon":null,"urgency":null}})",
         with([](ShowRequest& r) {
             // For an optional member null means no value at all, while for the plain boolean
             // silent it means false. The same line gives resident as false outright, which must
             // end in the same state as a null would for silent.
             r.progress.reset();
             r.image.reset();
             r.silent = false;
             r.resident = false;
             r.timeout_ms.reset();
             r.app_icon.reset();
             r.urgency.reset();
         })},
        {R"({"update":{"sound":"bell","sound_file":"/b.oga","category":"transfer","transient":true,"urgency":"low"}})",
         with([](ShowRequest& r) {
             r.sound = "bell";
             r.sound_file = "/b.oga";
             r.category = "transfer";
             r.transient = true;
             r.urgency = Urgency::low;
         })},
    };
    for (const Case& c : cases) {
        const auto update = parse_update(c.line);
        ASSERT_TRUE(update.has_value()) << c.line << ": " << update.error().to_string();
        // The change is applied to the constant starting request and returned as a new one, so
        // each case begins from the same state.
        EXPECT_EQ(updated_request(shown, *update), c.expected) << c.line;
    }
}

// An update is stricter than a request about which members it takes, and the object may hold
// nothing beside the update key. Faults inside the inner object are still counted from the start
// of the whole line.
TEST(ParseUpdate, RefusesWhatAnUpdateCannotHold)
{
    // Five request members are missing from this list: app_name, desktop_entry, activation_token,
    // reply and without_actions. A member that becomes changeable has to be added here in the
    // parser's order.
    const std::string update_keys =
        ", expected one of `title`, `body`, `actions`, `app_icon`, `urgency`, `progress`, `image`, `sound`, "
        "`sound_file`, `silent`, `category`, `transient`, `resident`, `timeout_ms`";
    // A null is refused for title and actions, which have no default to go back to, although it is
    // accepted for progress. In the title case the outer key and colon end at byte 10, the inner
    // brace is 11, the inner colon 19 and the null ends at 23. A closed inner object does not
    // close the outer one, so the line with a single brace runs into its end at 24.
    const std::vector<ParseFailure> cases = {
        {R"({"update":{"app_name":"X"}})", "unknown field `app_name`" + update_keys + " at line 1 column 21"},
        {R"({"update":{"desktop_entry":"x"}})", "unknown field `desktop_entry`" + update_keys + " at line 1 column 26"},
        {R"({"update":{"without_actions":"show"}})",
         "unknown field `without_actions`" + update_keys + " at line 1 column 28"},
        {R"({"update":{"title":null}})", "invalid type: null, expected a string at line 1 column 23"},
        {R"({"update":{"actions":null}})", "invalid type: null, expected a sequence at line 1 column 25"},
        {R"({"update":{"progress":0.5}})", "invalid type: floating point `0.5`, expected an integer at line 1 column 25"},
        {R"({"update":{"progress":1,"progress":2}})", "duplicate field `progress` at line 1 column 34"},
        {R"({"update":[]})", "invalid type: sequence, expected struct NotificationUpdate at line 1 column 10"},
        {R"({"update":{},"update":{}})", "duplicate field `update` at line 1 column 21"},
        {R"({"update":{},"close":1})", "unknown field `close`, expected `update` at line 1 column 20"},
        {R"({"update":{"progress":5})", "EOF while parsing an object at line 1 column 24"},
        {R"({"update":{}} x)", "trailing characters at line 1 column 15"},
        {R"({"update":{"progress":nul}})", "expected ident at line 1 column 26"},
    };
    // Adapts parse_update, called here with the line alone, to the two arguments that the shared
    // loop passes. The Keep argument is dropped.
    expect_parse_failures(cases, [](std::string_view line, Keep) { return parse_update(line); });
}

// The decision looks at the opening brace and the first key only, so it holds for lines that are
// not valid JSON as a whole. Choosing the form this early lets a broken update be told from a
// broken request.
TEST(ParseUpdate, OnlyALineBeginningWithTheUpdateKeyIsAnUpdate)
{
    // The value is irrelevant: a number, a missing colon or a line that stops after the key is
    // accepted as an update. Blanks between the brace and the key are skipped.
    for (const std::string line : {R"({"update":{}})", R"({ "update":1)", "{\t\"update\"", R"({"update")"})
        EXPECT_TRUE(is_update_command(line)) << line;
    for (const std::string line : {R"( {"update":{}})", R"({"updates":{}})", R"({"Update":{}})", R"({"upd\u0061te":{}})",
                                   R"(["update"])", "close", ""})
        EXPECT_FALSE(is_update_command(line)) << line;
}

TEST(ParseRequest, StringsAreUnescapedToUtf8)
{
    // The first piece is a raw literal, so its backslashes reach the JSON parser. The second is an
    // ordinary literal: its hex escapes become real UTF-8 bytes inside the body, and doubled
    // backslashes are needed for the escapes in the first action. Escaped and direct characters
    // thus meet in one string, and both must come out as UTF-8.
    const auto parsed = parse_request(
        R"({"title":"\"\\\/\b\f\n\r\t","body":"a\u0000b\u00e9\u00CF\u20ac\ud83d\ude00)"
        "\xc3\xa9\xf0\x9f\x98\x80\",\"actions\":[\"\\uD83D\\uDE00\",\"\"]}");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    EXPECT_EQ(parsed->title, "\"\\/\b\f\n\r\t");
    EXPECT_EQ(parsed->body, "a\0b\xc3\xa9\xc3\x8f\xe2\x82\xac\xf0\x9f\x98\x80\xc3\xa9\xf0\x9f\x98\x80"s);
    EXPECT_EQ(parsed->actions, (std::vector<std::string>{"\xf0\x9f\x98\x80", ""}));
}

TEST(ParseRequest, LimitsAreLeftToValidation)
{
    const std::string actions_message = "notification must contain between 1 and 4 actions";
    // A missing list, an empty list and the array form without its third element all arrive as no
    // actions, so they share one message with the list of five.
    for (const std::string line : {R"({"title":"T","body":"B"})", R"({"title":"T","body":"B","actions":[]})",
                                   R"(["T","B"])", R"(["T","B",["A","B","C","D","E"]])"}) {
        const auto parsed = parse_request(line);
        ASSERT_TRUE(parsed.has_value()) << line << ": " << parsed.error().to_string();
        const auto valid = validate_request(*parsed);
        // The error is read on the next line, which requires that validation failed. ASSERT ends
        // the test here if the request was accepted.
        ASSERT_FALSE(valid.has_value()) << line;
        EXPECT_EQ(valid.error().messages(), std::vector<std::string>{actions_message}) << line;
    }
}

// The shortened form may drop text that can no longer change the verdict. It therefore has to keep
// enough of an overlong value for it to remain overlong, and leave a valid request whole.
TEST(ParseRequest, KeepingEnoughToValidateGivesTheSameVerdict)
{
    // The pieces go into the JSON as they are, without escaping. Title and body get their quotes
    // here, while the labels must bring their own quotes and commas. This is what lets a caller
    // pass in an escape, even a broken one.
    const auto line = [](const std::string& title, const std::string& body, const std::string& labels) {
        return R"({"title":")" + title + R"(","body":")" + body + R"(","actions":[)" + labels + "]}";
    };
    // 3000 escapes of six bytes each decode to two bytes each, so 6000 bytes. One such text is
    // below the body limit of 8192 and two in a row, with 12000, are above it. The limit must
    // therefore be applied to decoded bytes, not to the 36000 bytes of JSON.
    const std::string e_acute_escaped_3000 = [] {
        std::string out;
        for (int i = 0; i < 3000; ++i) out += "\\u00e9";
        return out;
    }();
    // Several lines have more than one fault, so that cutting must not change which is reported
    // first. The 100000-byte title comes with a long body and no labels, yet both forms must
    // complain about the title. The urgency that begins with critical and the without_actions that
    // begins with show guard the cut itself: shortened to the length of the real name, a wrong
    // value would become a right one.
    const std::string lines[] = {
        line("T", "B", R"("A")"),
        line(std::string(1024, 't'), std::string(8192, 'b'), R"("A","B","C",")" + std::string(256, 'd') + '"'),
        line(std::string(1025, 't'), "B", R"("A")"),
        line(std::string(100000, 't'), std::string(100000, 'b'), ""),
        line("", std::string(100000, 'b'), ""),
        line("T", std::string(8193, 'b'), R"("A")"),
        // Escapes decode to more bytes than a limit while being cut.
        line("T", e_acute_escaped_3000 + e_acute_escaped_3000, R"("A")"),
        line("T", "B", ""),
        line("T", "B", R"("A","B","C","D","E")"),
        line("T", "B", R"("A","B","C","D","E","F","G")"),
        line("T", "B", R"("A","B","C",")" + std::string(257, 'd') + '"'),
        line("T", "B", R"("A","",")" + std::string(100000, 'd') + '"'),
        R"(["T","B",["A","B","C","D","E","F"]])",
        // The identity members, at, past and far past their limits.
        R"({"title":"T","body":"B","actions":["A"],"app_name":")" + std::string(256, 'n') + R"(","app_icon":")" +
            std::string(1024, 'i') + R"(","desktop_entry":")" + std::string(255, 'd') + R"(","urgency":"critical"})",
        R"({"title":"T","body":"B","actions":["A"],"app_name":")" + std::string(257, 'n') + "\"}",
        R"({"title":"T","body":"B","actions":["A"],"app_icon":")" + std::string(100000, 'i') + "\"}",
        R"({"title":"T","body":"B","actions":["A"],"desktop_entry":")" + std::string(256, 'd') + "\"}",
        R"({"title":"T","body":"B","actions":["A"],"desktop_entry":")" + std::string(255, 'd') + "/\"}",
        R"({"title":"T","body":"B","actions":["A"],"urgency":"critical)" + std::string(100000, 'l') + "\"}",
        R"({"title":"T","body":"B","actions":["A"],"urgency":"criticalx","app_name":""})",
        // The carried members, at and past their limits.
        R"({"title":"T","body":"B","actions":["A"],"image":"/)" + std::string(1023, 'i') + R"(","sound":")" +
            std::string(1024, 's') + R"(","category":")" + std::string(64, 'c') + R"(","without_actions":"show"})",
        R"({"title":"T","body":"B","actions":["A"],"image":"file://)" + std::string(100000, 'i') + "\"}",
        R"({"title":"T","body":"B","actions":["A"],"sound_file":"/)" + std::string(1024, 's') + "\"}",
        R"({"title":"T","body":"B","actions":["A"],"category":")" + std::string(65, 'c') + "\"}",
        R"({"title":"T","body":"B","actions":["A"],"without_actions":"show)" + std::string(100, 'w') + "\"}",
    };
    for (const auto& text : lines) {
        const auto whole = parse_request(text);
        const auto kept = parse_request(text, Keep::enough_to_validate);
        // Each of these lines is well formed, so both ways of parsing have to succeed, whatever
        // validation says later. The text is cut to 80 characters for the message because some
        // lines hold well over 100000.
        ASSERT_TRUE(whole.has_value() && kept.has_value()) << text.substr(0, 80);
        const auto whole_valid = validate_request(*whole);
        const auto kept_valid = validate_request(*kept);
        EXPECT_EQ(whole_valid.has_value(), kept_valid.has_value()) << text.substr(0, 80);
        // A request that passes must have lost nothing, because the shortened result stands in for
        // the full one. For a refused request the contents may differ, and the messages must agree
        // instead.
        if (whole_valid) {
            EXPECT_EQ(*whole, *kept) << text.substr(0, 80);
        } else if (!kept_valid) {
            EXPECT_EQ(whole_valid.error().messages(), kept_valid.error().messages()) << text.substr(0, 80);
        }
        // One byte past a limit is enough to show that it was exceeded, so a long text may keep
        // the limit plus one. Title and body are measured together here, which makes the allowance
        // two.
        EXPECT_LE(kept->title.size() + kept->body.size(), max_title_bytes + max_body_bytes + 2);
        // One label more than allowed is enough for the count check to fail: with a limit of four,
        // a list of seven may be held as five.
        EXPECT_LE(kept->actions.size(), max_actions + 1);
        EXPECT_LE(kept->app_name.value_or("").size(), max_app_name_bytes + 1);
        EXPECT_LE(kept->app_icon.value_or("").size(), max_app_icon_bytes + 1);
        EXPECT_LE(kept->desktop_entry.value_or("").size(), max_desktop_entry_bytes + 1);
    }
    // Faults are found and placed as with the whole request.
    const std::string broken = line(std::string(5000, 't'), "\\x", "");
    EXPECT_EQ(parse_request(broken).error().to_string(),
              parse_request(broken, Keep::enough_to_validate).error().to_string());
}

// A request built directly, without the parser, so it can hold values that no JSON spelling is
// needed for, such as an enumerator outside the named ones. The name identifies the case when it
// fails.
struct ValidationCase {
    const char* name;
    ShowRequest request;
    std::string message;  // empty: valid
};

// The table is taken by reference to an array of N cases, because an array passed by value would
// decay to a pointer and could not be looped over. Each case expects either acceptance or exactly
// one message.
template <std::size_t N>
void expect_verdicts(const ValidationCase (&cases)[N])
{
    for (const auto& c : cases) {
        const auto valid = validate_request(c.request);
        // The three branches keep error() from being read on an accepted request: a wrongly
        // accepted case is reported by name alone. In the first branch the error text is only
        // built when the expectation has failed.
        if (c.message.empty()) {
            EXPECT_TRUE(valid.has_value()) << c.name << ": " << valid.error().to_string();
        } else if (valid) {
            ADD_FAILURE() << c.name << " was accepted";
        } else {
            EXPECT_EQ(valid.error().messages(), std::vector<std::string>{c.message}) << c.name;
        }
    }
}

// The cases sit on both sides of each limit, the last accepted size and the first refused one.
// Where several members are bad, the order of the checks shows: title, body, number of actions,
// action texts, app_name, app_icon, desktop_entry, urgency.
TEST(ValidateRequest, BoundsAreInclusiveAndCountedInBytes)
{
    const std::string title_message = "notification title must contain between 1 and 1024 bytes";
    const std::string body_message = "notification body exceeds 8192 bytes";
    const std::string count_message = "notification must contain between 1 and 4 actions";
    const std::string label_message = "notification action text must contain between 1 and 256 bytes";
    const std::string app_name_message = "notification app_name must contain between 1 and 256 bytes";
    const std::string app_icon_message = "notification app_icon must contain between 1 and 1024 bytes";
    const std::string entry_message =
        "notification desktop_entry must contain between 1 and 255 bytes of letters, digits, '-', '_' and '.'";
    const std::string urgency_message = "notification urgency must be one of low, normal, critical";
    // The euro sign takes three bytes in UTF-8, so 400 of them are 1200 bytes. That is over the
    // title limit of 1024, although the number of characters is well below it.
    std::string euros_400;
    for (int i = 0; i < 400; ++i) euros_400 += "\xe2\x82\xac";

    // Empty is refused for the title but accepted for the body, and a single space is enough for a
    // title because nothing is trimmed. An identity member given as {} is absent and passes, while
    // "" is present and fails its lower bound. Five empty labels give the count message, since the
    // number of labels is checked before their texts. The value 3 cast to Urgency is the one
    // directly behind critical.
    const ValidationCase cases[] = {
        {"minimal", tbA, ""},
        {"title of one space", {" ", "", {"A"}}, ""},
        {"title 1024 bytes", {std::string(1024, 't'), "B", {"A"}}, ""},
        {"title 1025 bytes", {std::string(1025, 't'), "B", {"A"}}, title_message},
        {"title of 400 three-byte characters", {euros_400, "B", {"A"}}, title_message},
        {"empty title", {"", "B", {"A"}}, title_message},
        {"empty body", {"T", "", {"A"}}, ""},
        {"body 8192 bytes", {"T", std::string(8192, 'b'), {"A"}}, ""},
        {"body 8193 bytes", {"T", std::string(8193, 'b'), {"A"}}, body_message},
        {"no labels", {"T", "B", {}}, count_message},
        {"four labels", {"T", "B", {"A", "B", "C", "D"}}, ""},
        {"five labels", {"T", "B", {"A", "B", "C", "D", "E"}}, count_message},
        {"empty label", {"T", "B", {""}}, label_message},
        {"label 256 bytes", {"T", "B", {std::string(256, 'a')}}, ""},
        {"label 257 bytes", {"T", "B", {std::string(257, 'a')}}, label_message},
        {"bad last label", {"T", "B", {"A", "B", "C", std::string(257, 'a')}}, label_message},
        // The first failing check decides, and only one message is given.
        {"empty title and long body", {"", std::string(8193, 'b'), {}}, title_message},
        {"long body and no labels", {"T", std::string(8193, 'b'), {}}, body_message},
        {"five empty labels", {"T", "B", {"", "", "", "", ""}}, count_message},
        {"two bad labels", {"T", "B", {"", std::string(257, 'a')}}, label_message},
        // The identity members, checked after the others.
        {"app_name of one byte", {"T", "B", {"A"}, "n"}, ""},
        {"app_name 256 bytes", {"T", "B", {"A"}, std::string(256, 'n')}, ""},
        {"app_name 257 bytes", {"T", "B", {"A"}, std::string(257, 'n')}, app_name_message},
        {"empty app_name", {"T", "B", {"A"}, ""}, app_name_message},
        {"app_icon 1024 bytes", {"T", "B", {"A"}, {}, std::string(1024, 'i')}, ""},
        {"app_icon 1025 bytes", {"T", "B", {"A"}, {}, std::string(1025, 'i')}, app_icon_message},
        {"empty app_icon", {"T", "B", {"A"}, {}, ""}, app_icon_message},
        {"desktop_entry of every kind of byte", {"T", "B", {"A"}, {}, {}, "az-AZ_09.x"}, ""},
        {"desktop_entry 255 bytes", {"T", "B", {"A"}, {}, {}, std::string(255, 'd')}, ""},
        {"desktop_entry 256 bytes", {"T", "B", {"A"}, {}, {}, std::string(256, 'd')}, entry_message},
        {"empty desktop_entry", {"T", "B", {"A"}, {}, {}, ""}, entry_message},
        {"desktop_entry with .desktop kept", {"T", "B", {"A"}, {}, {}, "mail.desktop"}, ""},
        {"desktop_entry with a space", {"T", "B", {"A"}, {}, {}, "my mail"}, entry_message},
        {"desktop_entry with a slash", {"T", "B", {"A"}, {}, {}, "../mail"}, entry_message},
        {"desktop_entry with a non-ASCII letter", {"T", "B", {"A"}, {}, {}, "m\xc3\xa9l"}, entry_message},
        {"each urgency", {"T", "B", {"A"}, {}, {}, {}, Urgency::critical}, ""},
        {"unknown urgency", {"T", "B", {"A"}, {}, {}, {}, static_cast<Urgency>(3)}, urgency_message},
        {"all members at their limits",
         {"T", "B", {"A"}, std::string(256, 'n'), std::string(1024, 'i'), std::string(255, 'd'), Urgency::low},
         ""},
        {"bad label before bad identity", {"T", "B", {""}, "", "", "", static_cast<Urgency>(3)}, label_message},
        {"every identity member bad", {"T", "B", {"A"}, "", "", "", static_cast<Urgency>(3)}, app_name_message},
        {"icon, entry and urgency bad", {"T", "B", {"A"}, "n", "", "", static_cast<Urgency>(3)}, app_icon_message},
        {"entry and urgency bad", {"T", "B", {"A"}, {}, {}, "a b", static_cast<Urgency>(3)}, entry_message},
    };
    expect_verdicts(cases);
}

// These members are all optional, so their limits apply only once a value is set. Each case
// changes the one member under test on an otherwise valid request, so a refusal can come from
// nothing else.
TEST(ValidateRequest, CarriedMembersHaveTheirOwnLimits)
{
    const std::string progress_message = "notification progress must be between 0 and 100";
    const std::string image_message = "notification image must be an absolute path or a file:// URI of at most 1024 bytes";
    const std::string sound_message = "notification sound must contain between 1 and 1024 bytes";
    const std::string sound_file_message = "notification sound_file must be an absolute path of at most 1024 bytes";
    const std::string category_message =
        "notification category must contain between 1 and 64 bytes of letters, digits, '-', '_' and '.'";
    const std::string timeout_message = "notification timeout_ms must be -1 or between 1 and 2147483647";
    const std::string without_actions_message = "notification without_actions must be one of unavailable, show";
    // Takes its own copy of the shared minimal request, so that a change made for one case does
    // not reach the next.
    const auto with = [](auto change) {
        ShowRequest request = tbA;
        change(request);
        return request;
    };
    const ValidationCase cases[] = {
        {"progress 0", with([](ShowRequest& r) { r.progress = 0; }), ""},
        {"progress 100", with([](ShowRequest& r) { r.progress = 100; }), ""},
        {"progress 101", with([](ShowRequest& r) { r.progress = 101; }), progress_message},
        {"progress -1", with([](ShowRequest& r) { r.progress = -1; }), progress_message},
        {"progress far out", with([](ShowRequest& r) { r.progress = INT64_MAX; }), progress_message},
        {"image path", with([](ShowRequest& r) { r.image = "/a"; }), ""},
        {"image path of 1024 bytes", with([](ShowRequest& r) { r.image = "/" + std::string(1023, 'i'); }), ""},
        {"image path of 1025 bytes", with([](ShowRequest& r) { r.image = "/" + std::string(1024, 'i'); }),
         image_message},
        {"image URI", with([](ShowRequest& r) { r.image = "file:///a%20b.png"; }), ""},
        {"image URI of 1025 bytes", with([](ShowRequest& r) { r.image = "file://" + std::string(1018, 'i'); }),
         image_message},
        {"relative image", with([](ShowRequest& r) { r.image = "a.png"; }), image_message},
        {"icon name as image", with([](ShowRequest& r) { r.image = "mail-unread"; }), image_message},
        {"other URI", with([](ShowRequest& r) { r.image = "https://example.org/a.png"; }), image_message},
        {"empty image", with([](ShowRequest& r) { r.image = ""; }), image_message},
        {"sound", with([](ShowRequest& r) { r.sound = "message-new-instant"; }), ""},
        {"empty sound", with([](ShowRequest& r) { r.sound = ""; }), sound_message},
        {"sound of 1025 bytes", with([](ShowRequest& r) { r.sound = std::string(1025, 's'); }), sound_message},
        {"sound file", with([](ShowRequest& r) { r.sound_file = "/usr/share/sounds/a.oga"; }), ""},
        {"relative sound file", with([](ShowRequest& r) { r.sound_file = "a.oga"; }), sound_file_message},
        {"sound file of 1025 bytes", with([](ShowRequest& r) { r.sound_file = "/" + std::string(1024, 's'); }),
         sound_file_message},
        {"category", with([](ShowRequest& r) { r.category = "im.received"; }), ""},
        {"category of 64 bytes", with([](ShowRequest& r) { r.category = std::string(64, 'c'); }), ""},
        {"category of 65 bytes", with([](ShowRequest& r) { r.category = std::string(65, 'c'); }), category_message},
        {"category with a space", with([](ShowRequest& r) { r.category = "im received"; }), category_message},
        {"empty category", with([](ShowRequest& r) { r.category = ""; }), category_message},
        {"timeout -1", with([](ShowRequest& r) { r.timeout_ms = -1; }), ""},
        {"timeout 1", with([](ShowRequest& r) { r.timeout_ms = 1; }), ""},
        {"timeout 2147483647", with([](ShowRequest& r) { r.timeout_ms = 2147483647; }), ""},
        {"timeout 0", with([](ShowRequest& r) { r.timeout_ms = 0; }), timeout_message},
        {"timeout -2", with([](ShowRequest& r) { r.timeout_ms = -2; }), timeout_message},
        {"timeout 2147483648", with([](ShowRequest& r) { r.timeout_ms = 2147483648; }), timeout_message},
        {"without_actions show", with([](ShowRequest& r) { r.without_actions = WithoutActions::show; }), ""},
        {"unknown without_actions", with([](ShowRequest& r) { r.without_actions = static_cast<WithoutActions>(2); }),
         without_actions_message},
        // The checks run in member order, after the older ones.
        {"bad urgency before bad progress", with([](ShowRequest& r) {
             // Both values are wrong on purpose. The urgency message shows that the identity
             // members are judged before progress.
             r.urgency = static_cast<Urgency>(3);
             r.progress = 101;
         }),
         "notification urgency must be one of low, normal, critical"},
        {"bad progress before bad timeout", with([](ShowRequest& r) {
             // Of these two faults progress is reported, which places the timeout check behind it.
             // If the checks were reordered, this case would fail while the single-fault cases
             // still passed.
             r.progress = 101;
             r.timeout_ms = 0;
         }),
         progress_message},
    };
    expect_verdicts(cases);
}

// The reply is an object of its own with the same rules as the request: a required label, a fixed
// set of keys, no duplicates and no null. Its faults name ReplyRequest and carry columns counted
// from the start of the line.
TEST(ParseRequest, ChatMembersAreAnOptionalBooleanAndAReplyObject)
{
    const std::string tb = R"({"title":"T","body":"B","actions":["A"],)";
    const std::string reply_keys = ", expected one of `label`, `placeholder`, `submit`";
    // An empty reply is refused at its closing brace: 40 bytes of prefix, 8 for the key and colon
    // and 2 for the braces give 50. A reply given as an array is refused before its bracket, at
    // 48. The optional submit may be left out but not set to null. In the last case the line ends
    // inside the reply object, so the end of input is reported and not a missing member.
    expect_parse_failures({
        {tb + R"("activation_token":"yes"})",
         R"(invalid type: string "yes", expected a boolean at line 1 column 64)"},
        {tb + R"("activation_token":1})", "invalid type: integer `1`, expected a boolean at line 1 column 60"},
        {tb + R"("activation_token":null})", "invalid type: null, expected a boolean at line 1 column 63"},
        {tb + R"("activation_token":true,"activation_token":true})",
         "duplicate field `activation_token` at line 1 column 82"},
        {tb + R"("reply":"Reply"})", R"(invalid type: string "Reply", expected struct ReplyRequest at line 1 column 55)"},
        {tb + R"("reply":[]})", "invalid type: sequence, expected struct ReplyRequest at line 1 column 48"},
        {tb + R"("reply":{}})", "missing field `label` at line 1 column 50"},
        {tb + R"("reply":{"placeholder":"P"}})", "missing field `label` at line 1 column 67"},
        {tb + R"("reply":{"label":"R","text":"x"}})", "unknown field `text`" + reply_keys + " at line 1 column 67"},
        {tb + R"("reply":{"label":"R","label":"S"}})", "duplicate field `label` at line 1 column 68"},
        {tb + R"("reply":{"label":5}})", "invalid type: integer `5`, expected a string at line 1 column 58"},
        {tb + R"("reply":{"label":"R","submit":null}})",
         "invalid type: null, expected a string at line 1 column 74"},
        {tb + R"("reply":{"label":"R"},"reply":{"label":"R"}})", "duplicate field `reply` at line 1 column 69"},
        {tb + R"("reply":{"label":"R")", "EOF while parsing an object at line 1 column 60"},
    });

    struct Case {
        // Never empty in the cases below, because the prefix already ends in a comma. The token is
        // expected to be false both when it is given as false and when it is left out.
        std::string members;
        bool activation_token;
        std::optional<ReplyRequest> reply;
    };
    // The order of members inside the reply is free, and blanks are allowed there too. Texts that
    // were left out stay unset: in the last case the placeholder is present but empty, while
    // submit is absent. The ellipsis is typed directly in the JSON and expected as its three UTF-8
    // bytes.
    const Case cases[] = {
        {R"("activation_token":true)", true, {}},
        {R"("activation_token":false)", false, {}},
        {R"("reply":{"label":"Reply"})", false, ReplyRequest{"Reply"}},
        {R"("reply":{ "submit":"Send", "placeholder":"Write…", "label":"Reply" },"activation_token":true)", true,
         ReplyRequest{"Reply", "Write\xe2\x80\xa6", "Send"}},
        // Empty texts are read; validation refuses them.
        {R"("reply":{"label":"","placeholder":""})", false, ReplyRequest{"", ""}},
    };
    for (const auto& c : cases) {
        const std::string line = tb + c.members + "}";
        const auto parsed = parse_request(line);
        ASSERT_TRUE(parsed.has_value()) << line << ": " << parsed.error().to_string();
        EXPECT_EQ(parsed->activation_token, c.activation_token) << line;
        EXPECT_EQ(parsed->reply, c.reply) << line;
    }
    // Actions may be left out or empty once there is a reply.
    const auto no_actions = parse_request(R"({"title":"T","body":"B","reply":{"label":"R"}})");
    ASSERT_TRUE(no_actions.has_value());
    EXPECT_TRUE(no_actions->actions.empty());
}

// A reply lowers the smallest number of actions from 1 to 0 and leaves the largest at 4, and the
// count message names the range that applies. The reply texts share the label limit of 256 bytes.
TEST(ValidateRequest, ReplyTextsAreBoundedLikeLabelsAndActionsMayBeNone)
{
    // The arguments are taken by value and moved into the request, so the braces in a case build
    // them in place. The reply is assigned by name to avoid listing the members in front of it.
    const auto with_reply = [](std::vector<std::string> actions, ReplyRequest reply) {
        ShowRequest request{"T", "B", std::move(actions)};
        request.reply = std::move(reply);
        return request;
    };
    // The first text is one byte over the limit and the second exactly at it.
    const std::string long_text(257, 'r'), limit_text(256, 'r');
    // Placeholder and submit are checked only when present: {"R"} passes without them, but an
    // empty placeholder is refused. The reply texts are checked in the order label, placeholder,
    // submit as far as the cases go, each with a message that names it.
    const ValidationCase cases[] = {
        {"no actions", with_reply({}, {"R"}), ""},
        {"four actions", with_reply({"A", "B", "C", "D"}, {"R"}), ""},
        {"five actions", with_reply({"A", "B", "C", "D", "E"}, {"R"}),
         "notification must contain between 0 and 4 actions"},
        {"texts at their limits", with_reply({"A"}, {limit_text, limit_text, limit_text}), ""},
        {"empty label", with_reply({"A"}, {""}), "notification reply label must contain between 1 and 256 bytes"},
        {"long label", with_reply({"A"}, {long_text}), "notification reply label must contain between 1 and 256 bytes"},
        {"empty placeholder", with_reply({"A"}, {"R", ""}),
         "notification reply placeholder must contain between 1 and 256 bytes"},
        {"long submit", with_reply({"A"}, {"R", "P", long_text}),
         "notification reply submit must contain between 1 and 256 bytes"},
        // The reply is checked last, after the labels and the identity.
        {"bad label and bad reply", with_reply({""}, {""}),
         "notification action text must contain between 1 and 256 bytes"},
    };
    expect_verdicts(cases);
    // Without a reply the old bounds stand.
    EXPECT_EQ(validate_request({"T", "B", {}}).error().messages(),
              std::vector<std::string>{"notification must contain between 1 and 4 actions"});
}

TEST(NotificationActions, TheReplyButtonComesAfterTheActions)
{
    // The list alternates between a key and the label shown for it. Of the reply only the label
    // appears here; the placeholder P and the submit text S are not part of the list.
    EXPECT_EQ(notification_actions({"A"}, ReplyRequest{"Reply", "P", "S"}),
              (std::vector<std::string>{"default", "View", "action-0", "A", "inline-reply", "Reply"}));
    // Without any actions the default pair is still first, so the list is not empty and the reply
    // button follows it directly.
    EXPECT_EQ(notification_actions({}, ReplyRequest{"Antworten"}),
              (std::vector<std::string>{"default", "View", "inline-reply", "Antworten"}));
}

// A NUL is a fault of sending, not of a limit, so its error has two messages: the general failure
// and then the cause. That is why this test compares a list of messages and does not use
// expect_verdicts, which expects a single one.
TEST(ValidateRequest, ANulInAnySentTextIsRefusedAfterTheLengthChecks)
{
    const std::vector<std::string> nul_message = {"failed to show actionable notification",
                                                  "a notification text holds a NUL character, which a D-Bus "
                                                  "string cannot carry"};
    const std::vector<std::string> body_message = {"notification body exceeds 8192 bytes"};
    // The length has to be given, because a string built from the literal alone would stop at the
    // NUL and be empty.
    const std::string nul("\0", 1);
    struct Case {
        const char* name;
        ShowRequest request;
        std::vector<std::string> messages;
    };
    // The NUL stands at the start, in the middle, at the end or alone, and the text around it is
    // short enough to pass the other checks. To reach the reply by position, the members in front
    // are filled with {} and a false activation_token. The last case has the NUL in a label, which
    // is checked before urgency, yet the urgency message comes first: the search for NULs runs
    // after the other checks.
    const Case cases[] = {
        {"title", {"a" + nul + "b", "B", {"A"}}, nul_message},
        {"title of one NUL", {nul, "B", {"A"}}, nul_message},
        {"body", {"T", nul, {"A"}}, nul_message},
        {"last label", {"T", "B", {"A", "B" + nul}}, nul_message},
        {"app_name", {"T", "B", {"A"}, "n" + nul}, nul_message},
        {"app_icon", {"T", "B", {"A"}, {}, nul + "icon"}, nul_message},
        {"reply label", {"T", "B", {}, {}, {}, {}, {}, false, ReplyRequest{"R" + nul}}, nul_message},
        {"reply placeholder", {"T", "B", {"A"}, {}, {}, {}, {}, false, ReplyRequest{"R", nul}}, nul_message},
        {"reply submit", {"T", "B", {"A"}, {}, {}, {}, {}, false, ReplyRequest{"R", {}, nul}}, nul_message},
        // Length checks come first, whichever text holds the NUL.
        {"NUL title and long body", {nul, std::string(8193, 'b'), {"A"}}, body_message},
        {"NUL label and bad urgency", {"T", "B", {nul}, {}, {}, {}, static_cast<Urgency>(3)},
         {"notification urgency must be one of low, normal, critical"}},
    };
    for (const auto& c : cases) {
        const auto valid = validate_request(c.request);
        // A request with a NUL that gets accepted ends the test here, since the next line needs an
        // error to read.
        ASSERT_FALSE(valid.has_value()) << c.name << " was accepted";
        EXPECT_EQ(valid.error().messages(), c.messages) << c.name;
    }
}

TEST(ValidateRequest, TextsSentListEveryTextNotifyCarries)
{
    // Each text is different, so a missing or swapped entry can be told from the list. Urgency and
    // activation_token are set too and must leave no entry, as they are not texts.
    ShowRequest request{"T", "B", {"A", "C"}, "n", "i", "d", Urgency::low, true, ReplyRequest{"R", "P", "S"}};
    request.image = "/p.png";
    request.sound = "s";
    request.sound_file = "/s.oga";
    request.category = "c";
    // The order is that of the request members, with the reply texts in the place of the reply,
    // before image and sound. The entries are views and not copies, so the request has to outlive
    // the list.
    EXPECT_EQ(texts_sent(request), (std::vector<std::string_view>{"T", "B", "A", "C", "n", "i", "d", "R", "P", "S",
                                                                  "/p.png", "s", "/s.oga", "c"}));
    // An empty body is still listed, because it is a required text, while members that were not
    // given leave no entry. The temporary request lives until the comparison is done, so the views
    // are still valid when they are read.
    EXPECT_EQ(texts_sent({"T", "", {"A"}}), (std::vector<std::string_view>{"T", "", "A"}));
}

TEST(NotificationActions, DefaultActionThenKeyAndLabelPerButton)
{
    // The key of a button is built from its position, counted from zero, and not from its label.
    // Whoever receives a key back can thus find the action by its number.
    EXPECT_EQ(notification_actions({"A", "B"}),
              (std::vector<std::string>{"default", "View", "action-0", "A", "action-1", "B"}));
    // Labels may equal the fixed texts of the first pair. The button labelled default has the key
    // action-3, so it cannot be confused with the default action, whose key is default.
    EXPECT_EQ(notification_actions({"Open", "Snooze", "View", "default"}),
              (std::vector<std::string>{"default", "View", "action-0", "Open", "action-1", "Snooze", "action-2", "View",
                                        "action-3", "default"}));
}

}  // namespace
}  // namespace bridge
