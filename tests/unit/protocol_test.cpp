/*
 * Tests the bridge's line protocol: requests and commands come in as lines, and events go out as
 * lines of JSON. The reader tests write bytes into a pipe, let a LineReader take them out by
 * waiting or by polling, and turn each result into a string, so that a whole run compares as one
 * list. The tests after them check UTF-8 validation, the sorting of commands and the exact text of
 * events, then the writing of those events to a descriptor and to standard output. Helper classes
 * undo on destruction what they change for the whole process.
 */
#include "protocol.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace bridge {
namespace {

using namespace std::string_literals;

// Both ends of a pipe, closed on destruction unless closed earlier.
class Pipe {
public:
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0) << "pipe2: errno " << errno;
        read_end_ = fds[0];
        write_end_ = fds[1];
    }
    // Works after an earlier close too, since close_fd() leaves -1 behind and skips negative
    // descriptors.
    ~Pipe()
    {
        close_read_end();
        close_write_end();
    }
    // A copy would own the same two descriptors and close them a second time.
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    [[nodiscard]] int read_end() const { return read_end_; }
    [[nodiscard]] int write_end() const { return write_end_; }

    // Loops because one call may take only part of the bytes or be interrupted by a signal. With
    // nobody reading, it blocks once the pipe is full, so larger inputs need a reader running at
    // the same time.
    void write(std::string_view bytes) const
    {
        while (!bytes.empty()) {
            const ssize_t put = ::write(write_end_, bytes.data(), bytes.size());
            if (put < 0 && errno == EINTR) continue;
            // Also stops on 0, which would otherwise repeat forever. The ASSERT leaves only this
            // function, not the test that called it.
            ASSERT_GT(put, 0) << "write: errno " << errno;
            bytes.remove_prefix(static_cast<std::size_t>(put));
        }
    }

    // Everything still in the pipe; the write end must be closed first.
    std::string drain() const
    {
        // read() returns 0 only when the pipe is empty and no write end is open any more; until
        // then it would wait here.
        std::string out;
        char chunk[512];
        ssize_t got;
        while ((got = ::read(read_end_, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(got));
        return out;
    }

    void close_read_end() { close_fd(read_end_); }
    void close_write_end() { close_fd(write_end_); }

private:
    // Takes the descriptor by reference to reset it: the number may soon belong to another file,
    // which a second close would hit.
    static void close_fd(int& fd)
    {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    int read_end_ = -1;
    int write_end_ = -1;
};

// Points standard output at another descriptor for one test.
class StdoutRedirect {
public:
    explicit StdoutRedirect(int fd) : saved_(::dup(STDOUT_FILENO))
    {
        // Text still in the stdio buffer has to go to the old target; flushed after the switch, it
        // would end up in the pipe under test.
        std::fflush(stdout);
        EXPECT_GE(saved_, 0);
        EXPECT_EQ(::dup2(fd, STDOUT_FILENO), STDOUT_FILENO);
    }
    ~StdoutRedirect()
    {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    StdoutRedirect(const StdoutRedirect&) = delete;
    StdoutRedirect& operator=(const StdoutRedirect&) = delete;

private:
    // A duplicate of the original standard output, which the destructor puts back and then closes.
    int saved_;
};

// Sets a signal's disposition for one test and restores it afterwards.
class SignalDisposition {
public:
    // std::signal returns the handler it replaces, so one call both installs the new one and saves
    // the old one. The setting holds for the whole process, including threads started in the
    // meantime.
    SignalDisposition(int signal, void (*handler)(int)) : signal_(signal), previous_(std::signal(signal, handler)) {}
    ~SignalDisposition() { std::signal(signal_, previous_); }
    SignalDisposition(const SignalDisposition&) = delete;
    SignalDisposition& operator=(const SignalDisposition&) = delete;

private:
    int signal_;
    void (*previous_)(int);
};

// Lines are strings, the end of input is this marker, a failure is its text
// behind "error: ", so a whole run of reads compares as one vector.
constexpr std::string_view end_of_input = "<end of input>";

// Folds the three outcomes into one string. Test inputs should not contain the marker or begin
// with "error: ", or a line could not be told from the end or a failure.
std::string describe(const Result<InputItem>& item)
{
    if (!item) return "error: " + item.error().to_string();
    if (std::holds_alternative<EndOfInput>(*item)) return std::string(end_of_input);
    return std::get<std::string>(*item);
}

enum class ReadMode { blocking, polling };

// gtest finds this function through the enum's namespace and uses it to print the parameter, so it
// has to stay beside ReadMode.
void PrintTo(ReadMode mode, std::ostream* out) { *out << (mode == ReadMode::blocking ? "read_line" : "poll_line"); }

// Reads until the end of input or at most `limit` items. In polling mode the
// whole input must already be in the pipe, so poll_line may never say "not
// ready".
std::vector<std::string> read_all(LineReader& reader, ReadMode mode, std::size_t limit = 16)
{
    // The limit ends the loop for a reader that never reports the end of input, so that such a
    // fault shows as a wrong list and not as a hang.
    std::vector<std::string> items;
    while (items.size() < limit) {
        std::string item;
        if (mode == ReadMode::blocking) {
            item = describe(reader.read_line());
        } else {
            auto ready = reader.poll_line();
            if (!ready) {
                // Recorded as an item of its own, so that an unexpected answer shows up in the
                // comparison instead of being polled for again.
                items.push_back("<not ready>");
                break;
            }
            item = describe(*ready);
        }
        items.push_back(item);
        if (item == end_of_input) break;
    }
    return items;
}

// One input and all items it must yield, the end marker included, so that a line too many or too
// few fails the case.
struct FramingCase {
    const char* name;
    std::string input;
    std::vector<std::string> items;
};

// Runs each TEST_P below once for each read mode, so both ways of reading are held to the same
// lists.
class LineReaderFraming : public testing::TestWithParam<ReadMode> {};

TEST_P(LineReaderFraming, SplitsLinesAtLineFeedAndRemovesOneCarriageReturn)
{
    const std::string request = R"({"title":"T","body":"B","actions":["A"]})";
    // A carriage return is dropped only as part of CR LF, and only one of them: close CR CR LF
    // gives close CR, and an unterminated close CR keeps its CR. A last line without LF is still
    // delivered, but a final LF does not add an empty line. The s suffix keeps the NUL and the
    // text after it in the string.
    const std::vector<FramingCase> cases = {
        {"empty input", "", {"<end of input>"}},
        {"line feeds", "first\nsecond\n", {"first", "second", "<end of input>"}},
        {"CR LF", "close\r\n", {"close", "<end of input>"}},
        {"only one CR removed", "close\r\r\n", {"close\r", "<end of input>"}},
        {"CR inside a line stays", "a\rb\n", {"a\rb", "<end of input>"}},
        {"lone CR line", "\r\n", {"", "<end of input>"}},
        {"unterminated last line", "first\nclose", {"first", "close", "<end of input>"}},
        {"unterminated CR stays", "close\r", {"close\r", "<end of input>"}},
        {"empty lines", "\n\n\r\nx\n", {"", "", "", "x", "<end of input>"}},
        {"no trimming", " \tclose \n", {" \tclose ", "<end of input>"}},
        {"request and command in one write", request + "\nclose\n", {request, "close", "<end of input>"}},
        {"multi-byte UTF-8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n", {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "<end of input>"}},
        {"NUL is text", "a\0b\n"s, {"a\0b"s, "<end of input>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        pipe.write(c.input);  // one write
        // Closed before the first read, so that the reader reaches the end of input and polling
        // never finds the pipe merely empty.
        pipe.close_write_end();
        LineReader reader(pipe.read_end());
        EXPECT_EQ(read_all(reader, GetParam()), c.items);
    }
}

TEST_P(LineReaderFraming, InvalidUtf8FailsThatLineOnlyAndDropsItsBytes)
{
    const std::string failure = "error: stream did not contain valid UTF-8";
    // The lines are split first and checked one by one, so the error takes the place of the bad
    // line and the next one is read normally. In the second case 0xc3 needs a continuation byte
    // and the parenthesis is none, yet the c after it still arrives.
    const std::vector<FramingCase> cases = {
        {"bad first line", "\xff\xfe\nclose\n", {failure, "close", "<end of input>"}},
        {"bad middle line", "a\nb\xc3(\nc\n", {"a", failure, "c", "<end of input>"}},
        {"bad unterminated last line", "a\n\xe2\x82", {"a", failure, "<end of input>"}},
        {"surrogate", "\xed\xa0\x80\r\nx", {failure, "x", "<end of input>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        pipe.write(c.input);
        pipe.close_write_end();
        LineReader reader(pipe.read_end());
        EXPECT_EQ(read_all(reader, GetParam()), c.items);
    }
}

// The same bytes that read_line and poll_line refuse come through here untouched; the line ending
// is still removed, CR included.
TEST(LineReader, AnUncheckedPollDeliversALineThatIsNotUtf8AsItCame)
{
    Pipe pipe;
    pipe.write("a\xff\nb\xc0\x80\r\nok\n");
    pipe.close_write_end();
    LineReader reader(pipe.read_end());
    std::vector<std::string> items;
    // Also ends when nothing is ready, in which case the missing end marker makes the comparison
    // fail.
    while (auto item = reader.poll_unchecked_line()) {
        items.push_back(describe(*item));
        if (items.back() == end_of_input) break;
    }
    EXPECT_EQ(items, (std::vector<std::string>{"a\xff", "b\xc0\x80", "ok", std::string(end_of_input)}));
}

TEST_P(LineReaderFraming, ManyLinesAcrossReadBoundariesKeepTheirOrder)
{
    // About 3.5 read buffers of short lines, so lines straddle the reads.
    std::string input;
    std::vector<std::string> expected;
    // Alternates LF and CR LF while the numbers make the lines grow, so the read boundaries fall
    // at varying places in a line. Everything is written before anyone reads, so the total has to
    // stay below the pipe's capacity or the write would block for good.
    for (int i = 0; input.size() < 3 * LineReader::read_size + 4000; ++i) {
        expected.push_back("line " + std::to_string(i));
        input += expected.back() + (i % 2 == 0 ? "\n" : "\r\n");
    }
    expected.emplace_back(end_of_input);
    Pipe pipe;
    pipe.write(input);
    pipe.close_write_end();
    LineReader reader(pipe.read_end());
    // The limit is one more than the items expected, so that a surplus item would be seen; the
    // default of 16 would cut the list short.
    EXPECT_EQ(read_all(reader, GetParam(), expected.size() + 1), expected);
}

INSTANTIATE_TEST_SUITE_P(ReadModes, LineReaderFraming, testing::Values(ReadMode::blocking, ReadMode::polling),
                         [](const testing::TestParamInfo<ReadMode>& mode) {
                             // Becomes part of the test names, for which gtest accepts only
                             // letters, digits and underscores.
                             return mode.param == ReadMode::blocking ? "ReadLine" : "PollLine";
                         });

TEST(LineReader, LineLongerThanTheReadBufferArrivesWhole)
{
    const std::string long_line(100000, 'x');
    Pipe pipe;
    // The line is larger than the pipe's capacity, so it needs a writer that
    // runs alongside the blocking reader. Should the reader stop early, the
    // read end is closed so that the writer fails instead of hanging.
    const SignalDisposition ignore_sigpipe(SIGPIPE, SIG_IGN);
    std::thread writer([&] {
        // The next line follows in the same write and has no LF, so the reader also has to keep
        // what comes after the long line and deliver it at the end.
        pipe.write(long_line + "\nnext");
        pipe.close_write_end();
    });
    LineReader reader(pipe.read_end());
    const auto first = reader.read_line();
    const auto second = reader.read_line();
    const auto third = reader.read_line();
    // Comes before the join: a writer still blocked on a full pipe is woken with an error and can
    // finish. In the other order both sides could wait for each other.
    pipe.close_read_end();
    writer.join();
    // A plain comparison, so that a failure prints the length and not 100000 characters.
    EXPECT_TRUE(describe(first) == long_line) << "got " << describe(first).size() << " bytes";
    EXPECT_EQ(describe(second), "next");
    EXPECT_EQ(describe(third), end_of_input);
}

TEST(LineReader, PollingKeepsAPartialLineUntilItsEndArrives)
{
    Pipe pipe;
    LineReader reader(pipe.read_end());

    // The write end is open, so a read that waited would hang here; polling has to return at once
    // with nothing.
    EXPECT_FALSE(reader.poll_line().has_value()) << "nothing written yet";

    // The line, a character split between writes included, dribbles in
    // over many polls; the long stretch of it outgrows the read buffer.
    pipe.write("{\"title\":\"\xc3");
    EXPECT_FALSE(reader.poll_line().has_value());
    // Completes the two-byte character begun above. The half of it seen by the previous poll must
    // not count as invalid UTF-8, as its line was not finished.
    pipe.write("\xa9");
    EXPECT_FALSE(reader.poll_line().has_value());
    const std::string filler(5000, 'f');
    // Adds 20 times 5000 bytes, more than a pipe usually holds. Each poll has to take out what is
    // there, or one of the next writes would block.
    for (int i = 0; i < 20; ++i) {
        pipe.write(filler);
        ASSERT_FALSE(reader.poll_line().has_value()) << "after filler " << i;
    }
    pipe.write("\"}\r");
    EXPECT_FALSE(reader.poll_line().has_value()) << "a CR alone ends no line";
    // Ends the line with the LF that belongs to the CR of the previous write and starts the next
    // one. Both the CR and the LF have to disappear from the first line.
    pipe.write("\nclo");

    std::string expected = "{\"title\":\"\xc3\xa9";
    for (int i = 0; i < 20; ++i) expected += filler;
    expected += "\"}";
    // One poll delivers the line put together from all the writes.
    const auto line = reader.poll_line();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(describe(*line), expected);

    EXPECT_FALSE(reader.poll_line().has_value()) << "\"clo\" is not a line yet";
    pipe.write("se\n");
    const auto command = reader.poll_line();
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(describe(*command), "close");

    EXPECT_FALSE(reader.poll_line().has_value());
    // With the writer gone, an empty pipe means the end of input and no longer "not ready", so the
    // next poll has to return an item.
    pipe.close_write_end();
    const auto end = reader.poll_line();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(describe(*end), end_of_input);
}

TEST(LineReader, LinesLongerThanAPieceAreJoinedWhole)
{
    // One byte per poll, so every line outgrows pieces this small: a CR
    // left at the end of one piece still goes with the LF in the next, and
    // a character split between pieces is still one character.
    const std::string input = "ab\r\ncde\n\r\nx\xff\n\xc3\xa9z\r\nlast\r";
    const std::vector<std::string> expected = {
        "ab", "cde", "", "error: stream did not contain valid UTF-8", "\xc3\xa9z", "last\r",
        std::string(end_of_input)};
    // With size 3, "ab" and its CR fill a piece and the LF falls into the next one; with size 1,
    // no two bytes share a piece, so the two halves of the character are apart as well.
    for (const std::size_t piece_size : {1, 2, 3, 5}) {
        Pipe pipe;
        LineReader reader(pipe.read_end(), piece_size);
        std::vector<std::string> items;
        for (const char c : input) {
            pipe.write(std::string(1, c));
            while (auto ready = reader.poll_line()) items.push_back(describe(*ready));
        }
        pipe.close_write_end();
        // The last line has no LF, so polling could not deliver it while the pipe was open. It
        // comes only now, followed by the end marker.
        for (auto& item : read_all(reader, ReadMode::blocking)) items.push_back(std::move(item));
        EXPECT_EQ(items, expected) << "piece size " << piece_size;
    }
}

// Both ways of reading share one buffer: what a poll has taken from the pipe must stand at the
// front of the line that read_line returns.
TEST(LineReader, BlockingReadResumesWhatAPollLeftBehind)
{
    Pipe pipe;
    LineReader reader(pipe.read_end());
    pipe.write("partial ");
    EXPECT_FALSE(reader.poll_line().has_value());
    pipe.write("line\nrest");
    pipe.close_write_end();
    EXPECT_EQ(read_all(reader, ReadMode::blocking), (std::vector<std::string>{"partial line", "rest", "<end of input>"}));
}

TEST(LineReader, NonBlockingPipeWithNothingWrittenIsNotAFailure)
{
    Pipe pipe;
    // The flags are read first and O_NONBLOCK is added to them, as F_SETFL replaces the whole set.
    const int flags = ::fcntl(pipe.read_end(), F_GETFL);
    ASSERT_GE(flags, 0);
    ASSERT_EQ(::fcntl(pipe.read_end(), F_SETFL, flags | O_NONBLOCK), 0);
    LineReader reader(pipe.read_end());

    // On such a descriptor an empty pipe makes read() fail with EAGAIN, which has to come out as
    // "not ready" and not as an error.
    EXPECT_FALSE(reader.poll_line().has_value());
    pipe.write("half");
    EXPECT_FALSE(reader.poll_line().has_value());

    // A blocking read on the same descriptor waits for the writer instead of
    // failing when the pipe is momentarily empty.
    std::thread writer([&] {
        // Nothing orders this write before the read below, so the reader may find the pipe empty
        // and has to cope with either case.
        pipe.write(" and half\n");
        pipe.close_write_end();
    });
    const auto line = reader.read_line();
    // Joined before the check below, and in any case before the thread object is destroyed, which
    // would end the program if it were still joinable.
    writer.join();
    EXPECT_EQ(describe(line), "half and half");
    EXPECT_EQ(describe(reader.read_line()), end_of_input);
}

TEST(LineReader, ReadErrorIsTheSystemsText)
{
    // Descriptor -1 is never open, so the first read fails with EBADF, number 9 on Linux.
    LineReader reader(-1);
    EXPECT_EQ(describe(reader.read_line()), "error: Bad file descriptor (os error 9)");
}

TEST(Utf8, AcceptsWellFormedAndRejectsIllFormedSequences)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    // Pairs on both sides of each limit: ED 9F BF is the last code point before the surrogates and
    // ED A0 80 the first surrogate, so the second byte alone decides. An overlong form carries a
    // value that fits into fewer bytes: C0 AF would give 0x2F, the slash, which has to be written
    // as one byte.
    const Case cases[] = {
        {"empty", "", true},
        {"ascii and NUL", "a\0z"s, true},
        {"two bytes U+00E9", "\xc3\xa9", true},
        {"three bytes U+20AC", "\xe2\x82\xac", true},
        {"last before surrogates U+D7FF", "\xed\x9f\xbf", true},
        {"first after surrogates U+E000", "\xee\x80\x80", true},
        {"four bytes U+1F600", "\xf0\x9f\x98\x80", true},
        {"largest U+10FFFF", "\xf4\x8f\xbf\xbf", true},
        {"overlong two-byte '/'", "\xc0\xaf", false},
        {"overlong two-byte C1", "\xc1\xbf", false},
        {"overlong three-byte U+07FF", "\xe0\x9f\xbf", false},
        {"overlong four-byte U+FFFF", "\xf0\x8f\xbf\xbf", false},
        {"surrogate U+D800", "\xed\xa0\x80", false},
        {"surrogate U+DFFF", "\xed\xbf\xbf", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"lead F5", "\xf5\x80\x80\x80", false},
        {"lead FF", "\xff", false},
        {"lone continuation", "a\x80", false},
        {"truncated two-byte at end", "a\xc3", false},
        {"truncated three-byte at end", "\xe2\x82", false},
        {"truncated four-byte at end", "\xf0\x9f\x98", false},
        {"truncated three-byte before ASCII", "\xe2\x82z", false},
        {"four-byte with ASCII inside", "\xf0\x9f\x98z", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
}

TEST(ClassifyCommand, OnlyTheExactWordClosesAndOnlyUnicodeWhiteSpaceIsBlank)
{
    using C = CommandClass;
    struct Case {
        std::string line;
        C expected;
    };
    // The line ending must be gone before a line gets here: close with a CR or LF left on it is
    // not recognised. In the case with U+00A0 the literal is split in two, because the c of close
    // is a hex digit and would be read as part of the escape before it.
    const Case cases[] = {
        {"close", C::close},
        // Anything around or instead of the exact word.
        {" close", C::unrecognised},
        {"close ", C::unrecognised},
        {"\tclose", C::unrecognised},
        {"CLOSE", C::unrecognised},
        {"Close", C::unrecognised},
        {"close\r", C::unrecognised},
        {"closed", C::unrecognised},
        {"clos", C::unrecognised},
        {"close\n", C::unrecognised},
        {"\xc2\xa0" "close", C::unrecognised},
        // Lines of nothing but white space, ASCII or Unicode.
        {"", C::blank},
        {" ", C::blank},
        {" \t  \t", C::blank},
        {"\t\n\v\f\r", C::blank},
        {"\xc2\x85", C::blank},          // U+0085
        {"\xc2\xa0\xc2\xa0", C::blank},  // U+00A0
        {"\xe1\x9a\x80", C::blank},      // U+1680
        {"\xe2\x80\x80", C::blank},      // U+2000
        {"\xe2\x80\x8a", C::blank},      // U+200A
        {"\xe2\x80\xa8", C::blank},      // U+2028
        {"\xe2\x80\xa9", C::blank},      // U+2029
        {"\xe2\x80\xaf", C::blank},      // U+202F
        {"\xe2\x81\x9f", C::blank},      // U+205F
        {"\xe3\x80\x80", C::blank},      // U+3000
        {" \xe3\x80\x80\t\xc2\xa0 ", C::blank},
        // Lookalikes of white space.
        {"\xe2\x80\x8b", C::unrecognised},  // U+200B zero width space
        {"\xef\xbb\xbf", C::unrecognised},  // U+FEFF
        {"\xe1\xa0\x8e", C::unrecognised},  // U+180E
        {"\x1c", C::unrecognised},          // U+001C
        {"\x08", C::unrecognised},          // U+0008
        {"\0"s, C::unrecognised},
        {" x ", C::unrecognised},
        {"\xe2\x80\x8b ", C::unrecognised},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_command(c.line), c.expected) << '"' << c.line << '"';
}

TEST(EventLine, EveryVariantIsOneCompactJsonLine)
{
    struct Case {
        BridgeEvent event;
        std::string_view line;
    };
    // Optional members appear only when they say something: buttons only when false, via only for
    // the portal, a token only when there is one. A reply without a text has no text member, while
    // an empty text is written as an empty string. The largest 64-bit index is written out in
    // full, without rounding.
    const Case cases[] = {
        {event::Shown{7}, "{\"event\":\"shown\",\"notification_id\":7}\n"},
        {event::Shown{0}, "{\"event\":\"shown\",\"notification_id\":0}\n"},
        {event::Shown{4294967295u}, "{\"event\":\"shown\",\"notification_id\":4294967295}\n"},
        {event::Shown{7, false}, "{\"event\":\"shown\",\"notification_id\":7,\"buttons\":false}\n"},
        {event::Shown{.notification_id = 0, .via_portal = true},
         "{\"event\":\"shown\",\"notification_id\":0,\"via\":\"portal\"}\n"},
        {event::Updated{4294967295u}, "{\"event\":\"updated\",\"notification_id\":4294967295}\n"},
        // A refusal quotes a failure's chain, whatever it holds, as one JSON string.
        {event::Refused{"failed to update notification: a \"b\"\\c\n\x01/\xc3\xa9"},
         "{\"event\":\"refused\",\"message\":\"failed to update notification: a \\\"b\\\"\\\\c\\n\\u0001/\xc3\xa9\"}\n"},
        {event::Click{}, "{\"event\":\"click\"}\n"},
        {event::Action{2}, "{\"event\":\"action\",\"index\":2}\n"},
        {event::Action{0}, "{\"event\":\"action\",\"index\":0}\n"},
        {event::Action{UINT64_MAX}, "{\"event\":\"action\",\"index\":18446744073709551615}\n"},
        {event::Closed{}, "{\"event\":\"closed\"}\n"},
        // The token goes last; a reply's text comes before it, escaped.
        {event::Click{"t:1"}, "{\"event\":\"click\",\"activation_token\":\"t:1\"}\n"},
        {event::Action{1, "tok"}, "{\"event\":\"action\",\"index\":1,\"activation_token\":\"tok\"}\n"},
        {event::Reply{}, "{\"event\":\"reply\"}\n"},
        {event::Reply{""}, "{\"event\":\"reply\",\"text\":\"\"}\n"},
        {event::Reply{"say \"hi\"\n\xc3\xbc"}, "{\"event\":\"reply\",\"text\":\"say \\\"hi\\\"\\n\xc3\xbc\"}\n"},
        {event::Reply{"ok", "a\\b"}, "{\"event\":\"reply\",\"text\":\"ok\",\"activation_token\":\"a\\\\b\"}\n"},
        {event::Reply{{}, "tok"}, "{\"event\":\"reply\",\"activation_token\":\"tok\"}\n"},
        {event::Unavailable{reason::session_bus_unavailable},
         "{\"event\":\"unavailable\",\"reason\":\"session-bus-unavailable\"}\n"},
        {event::Unavailable{reason::service_unavailable},
         "{\"event\":\"unavailable\",\"reason\":\"notification-service-unavailable\"}\n"},
        {event::Unavailable{reason::capabilities_unavailable},
         "{\"event\":\"unavailable\",\"reason\":\"notification-capabilities-unavailable\"}\n"},
        {event::Unavailable{reason::actions_unsupported},
         "{\"event\":\"unavailable\",\"reason\":\"notification-actions-unsupported\"}\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(event_line(c.event), c.line);
}

TEST(EventLine, ReasonTextIsEscapedAsAJsonString)
{
    struct Case {
        std::string reason;
        std::string escaped;
    };
    const Case cases[] = {
        {"say \"hi\"", R"(say \"hi\")"},
        {"a\\b", R"(a\\b)"},
        {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
        {"\0\x01\x0b\x0e\x1a\x1f"s, R"(\u0000\u0001\u000b\u000e\u001a\u001f)"},
        {"/\x7f\xc2\x85\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80", "/\x7f\xc2\x85\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(event_line(event::Unavailable{c.reason}), "{\"event\":\"unavailable\",\"reason\":\"" + c.escaped + "\"}\n")
            << c.escaped;
}

TEST(WriteEvent, WritesTheWholeLine)
{
    Pipe pipe;
    ASSERT_TRUE(write_event(pipe.write_end(), event::Shown{17}).has_value());
    // A second event on the same descriptor shows that each line brings its own LF and nothing
    // else separates them.
    ASSERT_TRUE(write_event(pipe.write_end(), event::Closed{}).has_value());
    pipe.close_write_end();
    EXPECT_EQ(pipe.drain(), "{\"event\":\"shown\",\"notification_id\":17}\n{\"event\":\"closed\"}\n");
}

TEST(Emit, WritesToStandardOutput)
{
    Pipe pipe;
    // Declared outside the block so that it is checked after standard output is back; inside, a
    // failure message from gtest would go into the pipe.
    Result<> emitted;
    {
        const StdoutRedirect redirect(pipe.write_end());
        emitted = emit(event::Action{3});
    }
    // The redirection has already given up its copy of the write end, so this closes the last one
    // and drain() can reach the end.
    pipe.close_write_end();
    ASSERT_TRUE(emitted.has_value()) << emitted.error().to_string();
    EXPECT_EQ(pipe.drain(), "{\"event\":\"action\",\"index\":3}\n");
}

TEST(WriteEvent, FailedWriteIsTheSystemsError)
{
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process;
    // ignored, it leaves write() to fail with EPIPE.
    const SignalDisposition ignore_sigpipe(SIGPIPE, SIG_IGN);
    Pipe unread;
    unread.close_read_end();
    // A Linux device on which each write fails with ENOSPC, so a full disk can be tested without
    // filling one.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    struct Case {
        int fd;
        BridgeEvent event;
        std::string_view error;
    };
    const Case cases[] = {
        {unread.write_end(), event::Click{}, "failed to write bridge event: Broken pipe (os error 32)"},
        {full, event::Action{1}, "failed to write bridge event: No space left on device (os error 28)"},
    };
    for (const auto& c : cases) {
        // Covers a failed open(), which returned -1: the case is skipped, as it would only report
        // a bad descriptor.
        if (c.fd < 0) continue;  // no /dev/full here
        const auto written = write_event(c.fd, c.event);
        ASSERT_FALSE(written.has_value()) << c.error;
        EXPECT_EQ(written.error().to_string(), c.error);
    }
    if (full >= 0) ::close(full);
}

}  // namespace
}  // namespace bridge
