// IPTC datasets and Photoshop resource blocks: the length rules of the
// dataset table, streams built from a comment record, values read out of
// streams (hostile ones included), and the update of a Photoshop payload
// that keeps every other resource block byte for byte.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decoder/marker_builder.h"
#include "metadata/iptc.h"
#include "support/test_support.h"
#include "vornflt/result_codes.h"

namespace vorn {
namespace {

using test::AppendBe16;
using test::AppendBe32;
using test::Bytes;

// These are the identifiers under which a comment record files its pairs, not the dataset numbers
// written to a stream. The table behind FindIptcRow links the two: the tests expect 184 to come
// out as dataset 5, 187 as 10, 192 as 25, 213 as 90 and 224 as 120.
constexpr uint32_t kObjectName = 184;
constexpr uint32_t kUrgency = 187;
constexpr uint32_t kKeywords = 192;
constexpr uint32_t kCity = 213;
constexpr uint32_t kCaption = 224;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One dataset of record 2 in the short form.
Bytes Dataset(uint8_t number, const std::string& value) {
    // The header takes five bytes: the tag byte, the record, the dataset number and a big-endian
    // 16-bit length. The size is not checked here, so a value must stay below 0x8000 bytes; from
    // there on the top bit of the length would mark the extended form that Extended builds.
    Bytes out = {0x1C, 2, number};
    AppendBe16(out, static_cast<uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The record version as a complete dataset: number 0, length 2, value 0 2, seven bytes in all. The
// expected sizes further down count on those seven bytes.
const Bytes kVersion = {0x1C, 2, 0, 0, 2, 0, 2};

// A comment record whose values outlive it in strings of its own.
class Record {
public:
    Record() : record_(std::make_unique<CommentRecord>()) {}
    Record& Set(uint32_t id, const std::string& value) {
        // Each string gets its own heap allocation because the pair keeps a bare pointer to its
        // characters. Short strings usually hold their characters inside the string object, so a
        // plain vector of strings would leave pairs dangling when it grew. Setting an identifier
        // again redirects its pair and merely keeps the older string.
        values_.push_back(std::make_unique<std::string>(value));
        record_->pairs[id] = {values_.back()->data(), static_cast<uint32_t>(values_.back()->size())};
        return *this;
    }
    // The pointer is good only while the Record lives. A chain such as Record().Set(...).get()
    // therefore has to be used within the same full expression, as an argument of the call under
    // test.
    const CommentRecord* get() const { return record_.get(); }

private:
    std::unique_ptr<CommentRecord> record_;
    std::vector<std::unique_ptr<std::string>> values_;
};

// Hands back the bytes delivered and puts the raw return code in result. A buffer size of 0 passes
// a null pointer, which asks only for the size.
std::string Read(uint32_t id, const Bytes& stream, uint32_t bufferSize, int32_t* result) {
    std::string buffer(bufferSize, '\0');
    *result = ReadIptcComment(id, bufferSize > 0 ? buffer.data() : nullptr, bufferSize, stream.data(),
                              static_cast<uint32_t>(stream.size()));
    // With no buffer the result can still be positive, for example 16, while the string is empty;
    // substr from position 0 then gives an empty string. Zero and error codes give an empty string
    // too, so callers tell these cases apart by result.
    return *result > 0 ? buffer.substr(0, static_cast<size_t>(*result)) : std::string();
}

// Copies the built stream into a vector and releases the original, so tests can compare by value.
// A record that yields no datasets must still return success, with a null stream and length 0,
// which ends up as an empty vector.
Bytes Built(const Record& record, bool withVersion) {
    uint8_t* stream = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(BuildIptcStream(record.get(), &stream, &length, withVersion), kResultSuccess);
    Bytes out(stream, stream + length);
    if (stream != nullptr) {
        // This reads one byte beyond the reported length on purpose: the terminator is part of the
        // allocation but is not counted in length.
        EXPECT_EQ(stream[length], 0) << "a zero byte follows the stream";
        KernelFree(stream);
    }
    return out;
}

// A resource block: "8BIM", its number, its name and its data with the pad.
Bytes Resource(uint16_t id, const std::string& name, const Bytes& data) {
    Bytes out = Text("8BIM");
    AppendBe16(out, id);
    out.push_back(static_cast<uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    // The length byte and the name are padded together to an even size. An empty name occupies 1 +
    // 1 bytes and "nm" 3 + 1, while "abc" fills 4 bytes and needs no pad.
    if ((name.size() + 1) % 2 != 0) {
        out.push_back(0);
    }
    // The size field holds the length without the pad, so a reader has to round it up itself to
    // reach the next block. With an empty name the data starts 12 bytes into the block: 4 + 2 + 2
    // + 4.
    AppendBe32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() % 2 != 0) {
        out.push_back(0);
    }
    return out;
}

Bytes Payload(std::initializer_list<Bytes> resources) {
    // The identifier is 13 characters and a zero byte, so the first resource block starts at
    // offset 14. The tests that patch a payload at a fixed offset rely on this.
    Bytes out = Text("Photoshop 3.0");
    out.push_back(0);
    for (const Bytes& resource : resources) {
        out.insert(out.end(), resource.begin(), resource.end());
    }
    return out;
}

class IptcTest : public test::KernelLeakCheck {};

// ----------------------------------------------------------- length rules

struct FieldCase {
    const char* what;
    uint32_t id;
    std::string value;
    // Number of datasets the value must yield; 0 means the field is absent or refused, not that an
    // error is reported.
    uint32_t datasets;
};

class FieldCountTest : public IptcTest, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(FieldCountTest, PairGivesItsDatasets) {
    const FieldCase& c = GetParam();
    const CommentPair pair{c.value.data(), static_cast<uint32_t>(c.value.size())};
    // The row is dereferenced without a check, so every identifier in the case list must exist in
    // the table.
    EXPECT_EQ(FieldCount(*FindIptcRow(c.id), pair), c.datasets) << c.what;
}

// The cases pin the order of the rules: a trailing NUL is dropped before the length is judged, so
// 64 characters plus NUL pass where 65 characters fail. Byte 1 separates values only in a
// repeatable field; in City it is ordinary text. Keywords are judged one by one, so an overlong or
// empty one drops out without spoiling its neighbours. The literals are split after \x01 because a
// hex escape would swallow following letters such as "abcde". The version value is given an
// explicit length since it begins with a NUL.
INSTANTIATE_TEST_SUITE_P(
    Rules, FieldCountTest,
    ::testing::Values(FieldCase{"absent", kObjectName, "", 0}, FieldCase{"in range", kObjectName, "name", 1},
                      FieldCase{"longest", kObjectName, std::string(64, 'n'), 1},
                      FieldCase{"one too long", kObjectName, std::string(65, 'n'), 0},
                      FieldCase{"one too long with its NUL", kObjectName, std::string(64, 'n') + '\0', 1},
                      FieldCase{"fixed length", kUrgency, "5", 1},
                      FieldCase{"fixed length with NUL", kUrgency, std::string("5") + '\0', 1},
                      FieldCase{"fixed length too long", kUrgency, "55", 0},
                      FieldCase{"caption of 2000", kCaption, std::string(2000, 'c'), 1},
                      FieldCase{"caption of 2001 ending in NUL", kCaption, std::string(2000, 'c') + '\0', 1},
                      FieldCase{"caption of 2001", kCaption, std::string(2001, 'c'), 0},
                      FieldCase{"separator in a non-repeatable field", kCity,
                                "a\x01"
                                "b",
                                1},
                      FieldCase{"three keywords", kKeywords,
                                "abcde\x01"
                                "abcd\x01"
                                "abcde",
                                3},
                      FieldCase{"a keyword too long is left out", kKeywords,
                                std::string(65, 'k') + "\x01"
                                                       "ok",
                                1},
                      FieldCase{"no keyword fits", kKeywords, std::string(65, 'k') + "\x01", 0},
                      FieldCase{"long keywords", kKeywords,
                                std::string(64, 'a') + "\x01" + std::string(64, 'b') + "\x01" + std::string(64, 'c'),
                                3},
                      FieldCase{"empty keywords between separators", kKeywords,
                                "\x01\x01"
                                "a",
                                1},
                      FieldCase{"record version", 181, std::string("\0\2", 2), 1}));

// 181 and 226 have rows while 180 and 227 do not, so these checks sit directly on both edges of
// the identifier range.
TEST_F(IptcTest, IdentifiersOutsideTheTableHaveNoRow) {
    EXPECT_EQ(FindIptcRow(180), nullptr);
    EXPECT_EQ(FindIptcRow(227), nullptr);
    ASSERT_NE(FindIptcRow(kKeywords), nullptr);
    EXPECT_EQ(FindIptcRow(kKeywords)->dataset, 25);
    EXPECT_EQ(FindIptcRow(226)->dataset, 135);
    int32_t result = 0;
    // The stream does hold a dataset, yet the unknown identifier alone makes the read fail. That
    // sets it apart from a known identifier that is merely absent, which gives 0.
    Read(180, Dataset(25, "k"), 0, &result);
    EXPECT_EQ(result, kResultMissingArgument);
}

TEST_F(IptcTest, SpaceNeededCountsLengthAndNineBytesPerDataset) {
    EXPECT_EQ(IptcSpaceNeeded(nullptr), 0u);
    EXPECT_EQ(IptcSpaceNeeded(Record().get()), 0u);
    // The record version and fields that give nothing are not counted.
    EXPECT_EQ(IptcSpaceNeeded(Record().Set(181, std::string("\0\2", 2)).Set(kUrgency, "55").get()), 0u);
    // The value length counts with its separators: "name" gives 4 + 9, and the three keywords give
    // 5 + 3 * 9, together 45. The short form needs only 5 header bytes and stores no separators,
    // so the actual datasets take 9 + 18 = 27 bytes and the figure is an upper bound.
    EXPECT_EQ(IptcSpaceNeeded(Record()
                                  .Set(kObjectName, "name")
                                  .Set(kKeywords,
                                       "a\x01"
                                       "b\x01"
                                       "c")
                                  .get()),
              4u + 9u + 5u + 27u);
}

// ---------------------------------------------------------------- building

TEST_F(IptcTest, StreamHoldsTheFieldsInIdentifierOrderBehindTheVersion) {
    Record record;
    // The caption is set first on purpose, to show that the order of Set calls has no influence on
    // the stream.
    record.Set(kCaption, "caption")
        .Set(kObjectName, "name")
        .Set(kKeywords,
             "abcde\x01"
             "abcd\x01"
             "abcde");
    // The repeated "abcde" has to appear twice: keywords keep their order within the value and are
    // not merged.
    EXPECT_EQ(Built(record, true), Join({kVersion, Dataset(5, "name"), Dataset(25, "abcde"), Dataset(25, "abcd"),
                                         Dataset(25, "abcde"), Dataset(120, "caption")}));
    EXPECT_EQ(Built(record, false), Join({Dataset(5, "name"), Dataset(25, "abcde"), Dataset(25, "abcd"),
                                          Dataset(25, "abcde"), Dataset(120, "caption")}));
}

TEST_F(IptcTest, TrailingNulsAreNeverStoredAndRefusedFieldsAreSkipped) {
    Record record;
    // The NUL goes and the caption is stored with exactly 2000 bytes. The city of 33 characters is
    // too long and is skipped without failing the build, so the other two fields still come out.
    record.Set(kCaption, std::string(2000, 'c') + '\0').Set(kCity, std::string(33, 'x'));
    record.Set(kUrgency, std::string("7") + '\0');
    EXPECT_EQ(Built(record, false), Join({Dataset(10, "7"), Dataset(120, std::string(2000, 'c'))}));
    // Although the version was asked for, nothing is written when no field survives: a stream
    // never consists of the version alone.
    EXPECT_TRUE(Built(Record().Set(kCaption, std::string(2001, 'c')), true).empty());
}

TEST_F(IptcTest, AppendDatasetsNeverWritesPastItsCapacity) {
    const std::string value =
        "abcde\x01"
        "abcd";
    // From position 2 the first keyword would end at 12 and fit, but the second needs 9 more bytes
    // and would end at 21, past the 16 available. The whole value is then refused and the position
    // stays at 2, so a caller never takes half a list as written.
    uint8_t buffer[16] = {};
    uint32_t position = 2;
    EXPECT_EQ(AppendDatasets(buffer, &position, sizeof buffer, *FindIptcRow(kKeywords), value.data(),
                             static_cast<uint32_t>(value.size())),
              kResultMissingArgument);
    EXPECT_EQ(position, 2u);
    uint8_t roomy[32] = {};
    EXPECT_EQ(AppendDatasets(roomy, &position, sizeof roomy, *FindIptcRow(kKeywords), value.data(),
                             static_cast<uint32_t>(value.size())),
              kResultSuccess);
    // The start offset, then 5 + 5 bytes for "abcde" and 5 + 4 for "abcd".
    EXPECT_EQ(position, 2u + 10u + 9u);
    // A null value with a non-zero length is refused as an argument error.
    EXPECT_EQ(AppendDatasets(roomy, &position, sizeof roomy, *FindIptcRow(kKeywords), nullptr, 3),
              kResultMissingArgument);
}

// ------------------------------------------------------------------ reading

struct ReadCase {
    const char* what;
    uint32_t id;
    Bytes stream;
    uint32_t bufferSize;  // 0: no buffer
    // Bytes delivered, the full joined size when there is no buffer, or a result code on failure.
    int32_t result;
    std::string value;
};

class ReadIptcTest : public IptcTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadIptcTest, StreamGivesTheIdentifiersValues) {
    const ReadCase& c = GetParam();
    int32_t result = 0;
    const std::string value = Read(c.id, c.stream, c.bufferSize, &result);
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(value, c.value) << c.what;
}

// Builds the extended form: the top bit of the length word is set and its low bits say how many
// length bytes follow. Four length bytes are written whatever lengthBytes says, so only 4 gives a
// consistent dataset; the case with 2 is there to be refused from the length word.
Bytes Extended(uint8_t number, const std::string& value, uint16_t lengthBytes) {
    Bytes out = {0x1C, 2, number};
    AppendBe16(out, 0x8000u | lengthBytes);
    AppendBe32(out, static_cast<uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// The object name between the keywords shows that matches need not be adjacent. Joined, they take
// 5 + 1 + 4 + 1 + 5 = 16 bytes. This constant must stay below kVersion, since objects in one file
// are initialised in the order of their definitions.
const Bytes kThreeKeywords =
    Join({kVersion, Dataset(25, "abcde"), Dataset(5, "name"), Dataset(25, "abcd"), Dataset(25, "abcde")});

// A short buffer cuts the joined text: 8 bytes hold "abcde", the separator and "ab", while 5 bytes
// end exactly at the first value. A declared length of 0x1000 with three bytes left is clipped to
// 3. A repeatable field has to be followed to the end of the stream, so six junk bytes behind a
// keyword fail the read, though five zero bytes pass as padding. A non-repeatable field stops at
// its first match and never reaches the junk.
INSTANTIATE_TEST_SUITE_P(
    Streams, ReadIptcTest,
    ::testing::Values(
        ReadCase{"repeated values are joined", kKeywords, kThreeKeywords, 64, 16,
                 "abcde\x01"
                 "abcd\x01"
                 "abcde"},
        ReadCase{"the size without a buffer", kKeywords, kThreeKeywords, 0, 16, ""},
        ReadCase{"a value cut by the buffer", kKeywords, kThreeKeywords, 3, 3, "abc"},
        ReadCase{"a later value cut", kKeywords, kThreeKeywords, 8, 8,
                 "abcde\x01"
                 "ab"},
        ReadCase{"no room for the separator", kKeywords, kThreeKeywords, 5, 5, "abcde"},
        ReadCase{"a non-repeatable dataset stored twice gives the first", kObjectName,
                 Join({Dataset(5, "first"), Dataset(5, "second")}), 64, 5, "first"},
        ReadCase{"absent identifier", kCity, kThreeKeywords, 64, 0, ""}, ReadCase{"empty stream", kCity, {}, 64, 0, ""},
        ReadCase{"extended length of four bytes", kCaption, Join({Dataset(5, "x"), Extended(120, "long caption", 4)}),
                 64, 12, "long caption"},
        ReadCase{"extended length of two bytes", kCaption, Extended(120, "caption", 2), 64, kResultCannotTransform, ""},
        ReadCase{"length past the stream is clipped", kCaption, Bytes({0x1C, 2, 120, 0x10, 0x00, 'a', 'b', 'c'}), 64, 3,
                 "abc"},
        ReadCase{"a stream not starting with a dataset", kCity, Join({Bytes{0}, Dataset(90, "city")}), 64,
                 kResultBadTagType, ""},
        ReadCase{"a header running past the end", kCity, Bytes({0x1C, 2, 90, 0}), 64, kResultBadTagType, ""},
        ReadCase{"an extended header running past the end", kCity, Bytes({0x1C, 2, 90, 0x80, 4, 0, 0}), 64,
                 kResultBadTagType, ""},
        ReadCase{"junk behind the datasets", kKeywords, Join({Dataset(25, "k"), Text("junk!!")}), 64, kResultBadTagType,
                 ""},
        ReadCase{"a few pad bytes behind the datasets", kKeywords, Join({Dataset(25, "k"), Bytes(5, 0)}), 64, 1, "k"},
        ReadCase{"a first match ends before junk", kCity, Join({Dataset(90, "c"), Text("junk!!")}), 64, 1, "c"}));

// ------------------------------------------------------------------ removal

TEST_F(IptcTest, RemovalTakesTheDatasetsTheRecordReplaces) {
    Bytes stream = Join(
        {kVersion, Dataset(5, "one"), Dataset(25, "k1"), Dataset(90, "city"), Dataset(5, "two"), Dataset(25, "k2")});
    // The length goes in as 46 and comes back as 24: removal closes the gaps inside the same
    // buffer and reports the new end. The bytes past it are leftovers, so the vector is cut to
    // that end before comparing.
    uint32_t end = static_cast<uint32_t>(stream.size());
    Record record;
    // Only the presence of an acceptable value matters here; "x" and "y" are not written into the
    // stream by this call.
    record.Set(kObjectName, "x").Set(kKeywords, "y").Set(kUrgency, "55");
    EXPECT_EQ(RemoveRecordDatasets(record.get(), stream.data(), &end), kResultSuccess);
    stream.resize(end);
    // Only the first ObjectName goes; every keyword goes; Urgency is refused, so nothing of it is looked for.
    EXPECT_EQ(stream, Join({kVersion, Dataset(90, "city"), Dataset(5, "two")}));
}

// ---------------------------------------------------------- Photoshop blocks

TEST_F(IptcTest, NewSegmentForOneObjectNameIsExact) {
    uint8_t* segment = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(BuildPhotoshopSegment(Record().Set(kObjectName, "fiver").get(), &segment, &length, 237), kResultSuccess);
    // The marker FF ED (237 is 0xED) and a length of 0x2E = 46, which counts its own two bytes but
    // not the marker. The payload is 14 bytes of identifier, 12 of block header, 7 + 10 of
    // datasets and one pad, 44 in all, so the segment is 48 bytes long.
    Bytes expected = {0xFF, 0xED, 0x00, 0x2E};
    const Bytes payload = Payload({Resource(0x0404, "", Join({kVersion, Dataset(5, "fiver")}))});
    expected.insert(expected.end(), payload.begin(), payload.end());
    ASSERT_EQ(length, 48u);
    EXPECT_EQ(Bytes(segment, segment + length), expected);
    KernelFree(segment);
}

TEST_F(IptcTest, RecordWithoutDatasetsBuildsNothing) {
    uint8_t* segment = nullptr;
    uint32_t length = 0;
    // Identifier 3 is a valid entry of a comment record but has no IPTC dataset, so the record
    // counts as empty here and no segment is allocated.
    EXPECT_EQ(BuildPhotoshopSegment(Record().Set(3, "description").get(), &segment, &length, 237),
              kResultMissingArgument);
    EXPECT_EQ(segment, nullptr);
    Bytes payload = Payload({});
    payload.resize(kLargestPhotoshopPayload + 1);
    uint32_t payloadLength = 14;
    // Starts as true so that the check below proves the call clears it, even when it refuses the
    // record.
    bool changed = true;
    EXPECT_EQ(UpdatePhotoshopPayload(Record().get(), payload.data(), &payloadLength, &changed), kResultMissingArgument);
    EXPECT_FALSE(changed);
}

// Runs the update on a payload in a segment-sized buffer.
int32_t Update(const Record& record, const Bytes& payload, Bytes* updated) {
    Bytes buffer = payload;
    // The update works in place and may lengthen the payload, so the buffer needs room for the
    // largest one. The 0xAA filler is not zero, so a pad byte that the update forgot to write
    // would show up in the comparison.
    buffer.resize(kLargestPhotoshopPayload + 1, 0xAA);
    uint32_t length = static_cast<uint32_t>(payload.size());
    bool changed = false;
    const int32_t result = UpdatePhotoshopPayload(record.get(), buffer.data(), &length, &changed);
    EXPECT_EQ(changed, result == kResultSuccess);
    // After a failure the buffer is cut to the original size, not to the returned length, so tests
    // can compare it with their input and find any byte that was touched.
    buffer.resize(result == kResultSuccess ? length : payload.size());
    *updated = buffer;
    return result;
}

TEST_F(IptcTest, ReplacingTheOnlyDatasetLeavesTheVersionAndTheNewOne) {
    const Bytes thumbnail = Resource(0x040C, "", Bytes(7, 0x33));
    // The resource lies between two others, and its data grows from 8 to 17 bytes plus a pad. The
    // thumbnail must therefore move back by 10 bytes unharmed. The old stream has no version, and
    // the update has to put one in front.
    const Bytes before =
        Payload({Resource(0x03ED, "", Bytes(16, 0x11)), Resource(0x0404, "", Dataset(5, "old")), thumbnail});
    Bytes after;
    ASSERT_EQ(Update(Record().Set(kObjectName, "fresh"), before, &after), kResultSuccess);
    EXPECT_EQ(after, Payload({Resource(0x03ED, "", Bytes(16, 0x11)),
                              Resource(0x0404, "", Join({kVersion, Dataset(5, "fresh")})), thumbnail}));
}

TEST_F(IptcTest, OtherDatasetsStayAndTheNewOnesFollowThem) {
    const Bytes before = Payload({Resource(0x0404, "", Join({kVersion, Dataset(25, "k"), Dataset(90, "city")}))});
    Bytes after;
    ASSERT_EQ(Update(Record()
                         .Set(kKeywords,
                              "n1\x01"
                              "n2")
                         .Set(kCaption, "c"),
                     before, &after),
              kResultSuccess);
    // The kept city stays ahead of the new keywords although its dataset number is higher: an
    // update appends and does not sort the stream. The existing version is kept and not written a
    // second time.
    EXPECT_EQ(after, Payload({Resource(0x0404, "",
                                       Join({kVersion, Dataset(90, "city"), Dataset(25, "n1"), Dataset(25, "n2"),
                                             Dataset(120, "c")}))}));
}

TEST_F(IptcTest, NamedAndOddSizedResourcesKeepTheirBytes) {
    // An odd name length and odd data sizes all carry their pads.
    const Bytes named = Resource(0x0FA0, "abc", Bytes(3, 0x44));
    // This block follows the edited one, so the test also covers the walk across a padded name and
    // the move of odd-sized data.
    const Bytes odd = Resource(0x0425, "xy", Bytes(5, 0x55));
    const Bytes before = Payload({named, Resource(0x0404, "nm", Dataset(90, "old city")), odd});
    Bytes after;
    ASSERT_EQ(Update(Record().Set(kCity, "c"), before, &after), kResultSuccess);
    EXPECT_EQ(after, Payload({named, Resource(0x0404, "nm", Join({kVersion, Dataset(90, "c")})), odd}));
    // The 14-byte identifier and every padded block are even, so an odd total would mean a lost or
    // doubled pad.
    EXPECT_EQ(after.size() % 2, 0u);
}

TEST_F(IptcTest, PayloadWithoutTheResourceGainsOneAtItsEnd) {
    const Bytes resolution = Resource(0x03ED, "", Bytes(16, 0x11));
    Bytes after;
    ASSERT_EQ(Update(Record().Set(kObjectName, "abc"), Payload({resolution}), &after), kResultSuccess);
    EXPECT_EQ(after, Payload({resolution, Resource(0x0404, "", Join({kVersion, Dataset(5, "abc")}))}));
    // A last block that lacks its pad gets it before the new block.
    Bytes unpadded = Payload({Resource(0x03ED, "", Bytes(3, 0x11))});
    // The data is three bytes long, so the byte removed here is its pad and the size field still
    // holds true.
    unpadded.pop_back();
    ASSERT_EQ(Update(Record().Set(kObjectName, "abc"), unpadded, &after), kResultSuccess);
    EXPECT_EQ(after, Payload({Resource(0x03ED, "", Bytes(3, 0x11)),
                              Resource(0x0404, "", Join({kVersion, Dataset(5, "abc")}))}));
}

TEST_F(IptcTest, PayloadThatWouldOutgrowItsSegmentIsRefusedUnchanged) {
    // This payload is 14 + 12 + 65400 = 65426 bytes. A new block with the caption would add 12 + 7
    // + 2005 = 2024, more than the 16-bit length of a JPEG segment can express.
    Bytes filler = Payload({Resource(0x0FA0, "", Bytes(65400, 0x66))});
    Bytes after;
    EXPECT_EQ(Update(Record().Set(kCaption, std::string(2000, 'c')), filler, &after), kResultSegmentOverflow);
    EXPECT_EQ(after, filler);
    // Here the update has to succeed close to the limit: 63426 bytes of filler and identifier, a
    // 12-byte block header and 7 + 6 + 2005 bytes of datasets make 65456.
    const Bytes within = Payload({Resource(0x0FA0, "", Bytes(63400, 0x66)), Resource(0x0404, "", Dataset(5, "n"))});
    ASSERT_EQ(Update(Record().Set(kCaption, std::string(2000, 'c')), within, &after), kResultSuccess);
    EXPECT_LE(after.size(), kLargestPhotoshopPayload);
}

TEST_F(IptcTest, MalformedStreamInTheResourceIsRefusedUnchanged) {
    // The first dataset is sound and holds no keyword, but the walk that looks for keywords runs
    // into the text behind it. The update must stop there before changing anything, or a stream it
    // cannot parse would be rewritten.
    const Bytes before = Payload({Resource(0x0404, "", Join({Dataset(5, "n"), Text("garbage!")}))});
    Bytes after;
    EXPECT_EQ(Update(Record().Set(kKeywords, "k"), before, &after), kResultBadTagType);
    EXPECT_EQ(after, before);
}

TEST_F(IptcTest, EmptyResourceStartsAgainWithTheVersion) {
    // The block exists with a size of 0. It has to be filled in place; a second block with the
    // same number behind it would fail the comparison.
    const Bytes before = Payload({Resource(0x0404, "", {})});
    Bytes after;
    ASSERT_EQ(Update(Record().Set(kKeywords, "k"), before, &after), kResultSuccess);
    EXPECT_EQ(after, Payload({Resource(0x0404, "", Join({kVersion, Dataset(25, "k")}))}));
}

struct ResourceCase {
    const char* what;
    Bytes payload;
    bool found;
};

class FindResourceTest : public IptcTest, public ::testing::WithParamInterface<ResourceCase> {};

// On a match, the data and size must describe exactly the dataset inside the resource, without the
// block header. The outputs are looked at only when a match is expected.
TEST_P(FindResourceTest, WalkStopsAtBlocksThatDoNotFit) {
    const ResourceCase& c = GetParam();
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(FindImageResource(c.payload.data(), static_cast<uint32_t>(c.payload.size()), 0x0404, &data, &size),
              c.found)
        << c.what;
    if (c.found) {
        EXPECT_EQ(Bytes(data, data + size), Dataset(25, "k")) << c.what;
    }
}

// Cuts bytes off the end while the size fields inside keep their old values. The cut must not
// exceed the length, as the unsigned subtraction would wrap.
Bytes Truncated(Bytes bytes, size_t cut) {
    bytes.resize(bytes.size() - cut);
    return bytes;
}

// Overwrites four bytes at the given offset with a big-endian size and leaves the data alone, so
// the field contradicts the payload. The offset must leave room for all four bytes.
Bytes WithSize(Bytes payload, size_t at, uint32_t size) {
    payload[at] = static_cast<uint8_t>(size >> 24);
    payload[at + 1] = static_cast<uint8_t>(size >> 16);
    payload[at + 2] = static_cast<uint8_t>(size >> 8);
    payload[at + 3] = static_cast<uint8_t>(size);
    return payload;
}

// Offset 22 is the size field of the first block: 14 + 4 + 2 + 2. The size 0xFFFFFFF0 is chosen
// near the 32-bit limit: added to the data offset 26 in 32 bits it would wrap to 10 and seem to
// lie inside the payload. Cutting 6 bytes from the block named "long name" removes its size field
// and the last two letters of the name.
INSTANTIATE_TEST_SUITE_P(
    Payloads, FindResourceTest,
    ::
        testing::
            Values(
                ResourceCase{"behind a named block",
                             Payload({Resource(1, "name", Bytes(9, 1)), Resource(0x0404, "", Dataset(25, "k"))}), true},
                ResourceCase{"its data cut short", Truncated(Payload({Resource(0x0404, "", Dataset(25, "k"))}), 2),
                             false},
                ResourceCase{
                    "a size past the payload before it",
                    WithSize(Payload({Resource(1, "", Bytes(4, 1)), Resource(0x0404, "", Dataset(25, "k"))}), 22,
                             0xFFFFFFF0u),
                    false},
                ResourceCase{
                    "another signature first",
                    [] {
                        Bytes payload = Payload({Resource(1, "", Bytes(4, 1)), Resource(0x0404, "", Dataset(25, "k"))});
                        // Only the signature of the first block changes; its size would still lead
                        // to the block behind it. The walk must end at the foreign signature all
                        // the same, so the resource is not found.
                        std::memcpy(payload.data() + 14, "AgHg", 4);
                        return payload;
                    }(),
                    false},
                ResourceCase{"a name running past the end", Truncated(Payload({Resource(0x0404, "long name", {})}), 6),
                             false},
                ResourceCase{"not a Photoshop payload", Text("Photoshop 2.5\0xxxxxxxxxxxx"), false},
                ResourceCase{"only the identifier", Payload({}), false}));

}  // namespace
}  // namespace vorn
