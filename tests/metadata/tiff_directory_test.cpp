/*
 * Small TIFF files are built byte by byte in memory, read into directories, edited or written
 * back, and compared with known bytes or with a second reading. Two forms are exercised: a tree
 * that holds loaded values and sub-directories, and flat arrays of raw entries that keep file
 * offsets. Raw reads and writes go through a cursor, which has to be opened, and for a later page
 * moved there, before its entries are read. Further tests make the n-th read, write or allocation
 * fail, or damage the input, and check that an error comes back and not a shortened result.
 */
#include "metadata/tiff_directory.h"

#include <random>

#include "metadata/tiff_fixture.h"
#include "vornflt/result_codes.h"

namespace vorn::test {
namespace {

// The tests release what they receive by its kind: trees with FreeDirectory, a loaded second
// directory with a call of its own, raw entry arrays with KernelFree and serialised blocks with
// KernelBlockFree.
class TiffDirectoryTest : public KernelLeakCheck {};

// An Exif-like block: a main directory with a RATIONAL value, an ASCII
// value of 3 characters, a SHORT, a negative SSHORT and an Exif
// sub-directory; a second directory with a thumbnail.
struct ExifSample {
    TiffBytes tiff;
    // These three are offsets of the directories within tiff.bytes, for tests that compare links
    // or patch bytes.
    uint32_t main = 0;
    uint32_t exif = 0;
    uint32_t second = 0;
    // Nine bytes framed by the JPEG start and end markers; tag 514 carries this length.
    std::vector<uint8_t> thumbnail = {0xFF, 0xD8, 1, 2, 3, 4, 5, 0xFF, 0xD9};
};

// Values and sub-directories are appended ahead of the directory that refers to them, because its
// entries need their offsets. The main directory therefore comes last and its next field is the
// final four bytes of the file, which DirectoryEndingWithTheFileEndsTheChain relies on.
ExifSample MakeExifSample(bool bigEndian) {
    ExifSample s{TiffBytes(bigEndian)};
    TiffBytes& t = s.tiff;
    // The eight bytes are reserved first and filled with Put32, so numerator and denominator take
    // the byte order of the file.
    const uint32_t rational = t.Append(std::vector<uint8_t>(8));
    t.Put32(rational, 72);
    t.Put32(rational + 4, 1);
    const uint32_t version = t.Append({'0', '2', '3', '0'});
    s.exif = t.AddDirectory({At(36864, 7, 4, 0), Short(40962, 640), Short(40963, 480)});
    // Four bytes of type 7 fit in the entry itself, so the version is copied over the zero given
    // to At. It goes to the value field of the first entry: 2 bytes of count, then 8 for tag, type
    // and count. Copying bytes keeps '0230' in the same order in both kinds of file.
    std::memcpy(&t.bytes[s.exif + 2 + 8], &t.bytes[version], 4);
    const uint32_t thumbnail = t.Append(s.thumbnail);
    s.second = t.AddDirectory(
        {Short(259, 6), Long(513, thumbnail), Long(514, static_cast<uint32_t>(s.thumbnail.size()))});
    // Short() sets up a 16-bit value, here 0xFFFE for -2, and the type is then changed to 8,
    // SSHORT. The tag is 37380 in decimal, so the entry belongs behind 34665 in ascending order.
    RawEntry sshort = Short(0x9204, static_cast<uint16_t>(-2));
    sshort.type = 8;
    s.main = t.AddDirectory({Ascii(270, "ab"), Short(274, 6), At(282, 5, 1, rational), At(34665, 4, 1, s.exif),
                             sshort},
                            s.second);
    t.SetFirst(s.main);
    return s;
}

// Gives the value as bytes in host order, wherever the entry keeps it. It is not meant for a
// sub-directory, whose block is a TiffDirectory and not plain bytes; ExpectSameTree branches off
// before it gets here.
std::vector<uint8_t> ValueBytes(const DirectoryEntry& entry) {
    uint32_t size = 0;
    const EntryClass kind = ClassifyEntry(&entry, &size);
    if (kind == EntryClass::Inline) {
        const uint32_t word = EntryWord(entry);
        std::vector<uint8_t> bytes(4);
        std::memcpy(bytes.data(), &word, 4);
        // The word always yields four bytes, and the value fills only the first of them: "ab" with
        // its NUL has size 3 and drops the last byte. This relies on a little-endian host, where a
        // SHORT stands in the low half of the word.
        bytes.resize(size);
        return bytes;
    }
    const auto* block = EntryBlock<const uint8_t>(entry);
    return std::vector<uint8_t>(block, block + size);
}

// Two trees hold the same tags, types, counts and values.
void ExpectSameTree(const TiffDirectory* a, const TiffDirectory* b, int depth = 0) {
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(a->count, b->count) << "depth " << depth;
    for (int32_t i = 0; i < a->count; ++i) {
        const DirectoryEntry& x = a->entries()[i];
        const DirectoryEntry& y = b->entries()[i];
        EXPECT_EQ(x.tag, y.tag);
        EXPECT_EQ(x.type, y.type);
        uint32_t size = 0;
        // The entry's value is a pointer to the child, which differs between two trees, so the
        // children are compared by content.
        if (ClassifyEntry(&x, &size) == EntryClass::SubDirectory) {
            ExpectSameTree(EntryBlock<const TiffDirectory>(x), EntryBlock<const TiffDirectory>(y), depth + 1);
            continue;
        }
        EXPECT_EQ(x.count, y.count) << x.tag;
        EXPECT_EQ(ValueBytes(x), ValueBytes(y)) << x.tag;
    }
}

TEST_F(TiffDirectoryTest, BigEndianValuesAreReadInHostOrder) {
    const ExifSample sample = MakeExifSample(true);
    // The last argument asks for the second directory as well. With false, dir->next still holds
    // its offset but the directory is not loaded and there is only one tree to free.
    TiffDirectory* dir = ReadDirectoryFromBuffer(sample.tiff.bytes.data(),
                                                 static_cast<uint32_t>(sample.tiff.bytes.size()), true);
    ASSERT_NE(dir, nullptr);
    ASSERT_EQ(dir->count, 5);
    EXPECT_EQ(EntryWord(*FindEntry(dir, 274)), 6u);
    EXPECT_EQ(ValueBytes(*FindEntry(dir, 270)), (std::vector<uint8_t>{'a', 'b', 0}));
    // The file holds FF FE; widened as a signed number that is 0xFFFFFFFE, where an unsigned SHORT
    // would give 0x0000FFFE.
    EXPECT_EQ(EntryWord(*FindEntry(dir, 0x9204)), 0xFFFFFFFEu) << "a negative SSHORT is sign-extended";
    const uint32_t* rational = EntryBlock<const uint32_t>(*FindEntry(dir, 282));
    EXPECT_EQ(rational[0], 72u);
    EXPECT_EQ(rational[1], 1u);
    const TiffDirectory* exif = EntryBlock<const TiffDirectory>(*FindExifPointer(dir));
    ASSERT_NE(exif, nullptr);
    EXPECT_EQ(ValueBytes(*FindEntry(const_cast<TiffDirectory*>(exif), 36864)),
              (std::vector<uint8_t>{'0', '2', '3', '0'}));
    EXPECT_EQ(EntryWord(*FindEntry(const_cast<TiffDirectory*>(exif), 40962)), 640u);
    ASSERT_NE(dir->second, nullptr);
    const DirectoryEntry* thumbnail = FindEntry(dir->second, 513);
    // The reader has replaced the offset in tag 513 by a block of the nine bytes that tag 514
    // announces.
    ASSERT_TRUE(ThumbnailLoaded(*thumbnail));
    EXPECT_EQ(ValueBytes(*thumbnail), sample.thumbnail);
    FreeDirectory(dir->second);
    FreeDirectory(dir);
}

TEST_F(TiffDirectoryTest, BigEndianShortAndAsciiWrittenBackStandInTheirBytes) {
    const ExifSample sample = MakeExifSample(true);
    TiffDirectory* dir = ReadDirectoryFromBuffer(sample.tiff.bytes.data(),
                                                 static_cast<uint32_t>(sample.tiff.bytes.size()), false);
    ASSERT_NE(dir, nullptr);
    // The header is supplied ready made and already points at offset 8, so the directory is
    // written there with 0 for the link position.
    GrowingTiff out({'M', 'M', 0, 42, 0, 0, 0, 8}, 'M');
    ASSERT_EQ(SeekTo(&out.cursor, 8), kResultSuccess);
    uint32_t end = 0;
    ASSERT_EQ(WriteDirectoryHere(&out.cursor, dir->entries(), dir->count, 0, &end), kResultSuccess);
    const std::vector<uint8_t> bytes = out.Bytes();
    EXPECT_EQ(end, bytes.size());
    EXPECT_EQ(end % 2, 0u);
    // Entries in tag order: 270, 274, 282, 34665, 0x9204.
    const uint32_t ascii = 8 + 2;
    const uint32_t orientation = ascii + 12;
    EXPECT_EQ(Get16(bytes, ascii, true), 270);
    // Characters are single bytes and are not swapped: they fill the value field from the left,
    // with a zero in the fourth byte.
    EXPECT_EQ((std::vector<uint8_t>(bytes.begin() + ascii + 8, bytes.begin() + ascii + 12)),
              (std::vector<uint8_t>{'a', 'b', 0, 0}));
    EXPECT_EQ(Get16(bytes, orientation, true), 274);
    // A SHORT takes the first two bytes of the field in either byte order. Writing the 6 as a
    // 32-bit big-endian number would leave 0, 0, 0, 6, which a reader takes for 0.
    EXPECT_EQ((std::vector<uint8_t>(bytes.begin() + orientation + 8, bytes.begin() + orientation + 12)),
              (std::vector<uint8_t>{0, 6, 0, 0}));
    // 0x9204 sorts behind 34665.
    const uint32_t signedShort = 8 + 2 + 12 * 4;
    // The fifth entry starts at 58, and its value is cut back to 16 bits: 0xFFFFFFFE in memory
    // becomes FF FE in the file.
    EXPECT_EQ((std::vector<uint8_t>(bytes.begin() + signedShort + 8, bytes.begin() + signedShort + 12)),
              (std::vector<uint8_t>{0xFF, 0xFE, 0, 0}));
    TiffDirectory* again = ReadDirectoryFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), false);
    ExpectSameTree(dir, again);
    FreeDirectory(again);
    FreeDirectory(dir);
}

TEST_F(TiffDirectoryTest, RawEntriesWrittenBackReproduceTheDirectory) {
    for (const bool big : {false, true}) {
        const ExifSample sample = MakeExifSample(big);
        GrowingTiff tiff(sample.tiff.bytes, big ? 'M' : 'I');
        ASSERT_EQ(OpenTiff(&tiff.cursor, 0), kResultSuccess);
        DirectoryEntry* entries = nullptr;
        int32_t count = 0;
        uint32_t next = 0;
        // Two spare slots are asked for, yet count reports only the five entries read.
        ASSERT_EQ(ReadRawEntries(&tiff.cursor, 0, 2, &entries, &count, &next), kResultSuccess);
        EXPECT_EQ(count, 5);
        EXPECT_EQ(next, sample.second);
        EXPECT_EQ(EntryWord(entries[1]), 6u);
        uint32_t offset = sample.main;
        // With the count unchanged the directory is rewritten where it stands, so no link position
        // is needed. Equal bytes afterwards mean that each conversion made on reading is undone on
        // writing, in both byte orders.
        ASSERT_EQ(WriteRawDirectory(&tiff.cursor, entries, count, false, &offset, next, 0), kResultSuccess);
        EXPECT_EQ(offset, sample.main);
        EXPECT_EQ(tiff.Bytes(), sample.tiff.bytes) << (big ? "MM" : "II");
        KernelFree(entries);
    }
}

// A directory that ends with the file, with no room (or only part of the
// room) for its next field, ends the chain, as some writers leave the last
// one.
TEST_F(TiffDirectoryTest, DirectoryEndingWithTheFileEndsTheChain) {
    for (const bool big : {false, true}) {
        const ExifSample sample = MakeExifSample(big);
        // For five entries the field lies 2 + 5 * 12 = 62 bytes behind the start of the directory.
        const uint32_t field = NextFieldPosition(sample.main, 5);
        ASSERT_EQ(field + 4, sample.tiff.bytes.size()) << "the main directory comes last";
        // The first length leaves none of the field's four bytes, the second leaves two.
        for (const uint32_t kept : {field, field + 2}) {
            const std::vector<uint8_t> cut(sample.tiff.bytes.begin(), sample.tiff.bytes.begin() + kept);
            GrowingTiff tiff(cut, big ? 'M' : 'I');
            ASSERT_EQ(OpenTiff(&tiff.cursor, 0), kResultSuccess);
            DirectoryEntry* entries = nullptr;
            int32_t count = 0;
            // A value other than 0 at the start shows that the reader really stores the 0 and does
            // not just leave next alone.
            uint32_t next = 0xEEEE;
            ASSERT_EQ(ReadRawEntries(&tiff.cursor, 0, 0, &entries, &count, &next), kResultSuccess) << kept;
            EXPECT_EQ(count, 5);
            EXPECT_EQ(next, 0u);
            KernelFree(entries);
            TiffDirectory* dir = ReadDirectoryFromBuffer(cut.data(), kept, true);
            ASSERT_NE(dir, nullptr) << kept;
            EXPECT_EQ(dir->next, 0u);
            EXPECT_EQ(dir->second, nullptr);
            FreeDirectory(dir);
        }
    }
}

// With the next field inside the file, a read of it that fails is a failed
// read: neither reader ever answers with the chain cut short, which an
// edit would write back, unlinking the directories behind.
TEST_F(TiffDirectoryTest, FailedReadNeverCutsTheChain) {
    const ExifSample sample = MakeExifSample(false);
    const auto bytes = sample.tiff.bytes;
    const auto length = static_cast<uint32_t>(bytes.size());
    // Each call opens a fresh copy of the file, so the n-th read is the same read every time and a
    // count taken in one run holds for the next.
    const auto readRaw = [&](int32_t* result, uint32_t* next) {
        GrowingTiff tiff(bytes);
        if (OpenTiff(&tiff.cursor, 0) != kResultSuccess) {
            *result = kResultReadFailed;
            return;
        }
        DirectoryEntry* entries = nullptr;
        *result = ReadRawEntries(&tiff.cursor, 0, 0, &entries, nullptr, next);
        KernelFree(entries);
    };
    KernelTestReset();
    int32_t result = 0;
    uint32_t next = 0;
    readRaw(&result, &next);
    ASSERT_EQ(result, kResultSuccess);
    ASSERT_EQ(next, sample.second);
    // The undisturbed run tells how many reads there are to fail one after the other.
    const uint32_t rawReads = KernelTestReadCount();
    for (uint32_t n = 1; n <= rawReads; ++n) {
        KernelTestReset();
        KernelTestFailRead(n);
        next = 0;
        readRaw(&result, &next);
        // The injected failure is cleared before the result is judged, so it cannot reach a later
        // read.
        KernelTestReset();
        // Either outcome will do as long as it is honest: an error, or success with the full link.
        // Success with next at 0 is what must not happen.
        EXPECT_TRUE(result == kResultReadFailed || (result == kResultSuccess && next == sample.second))
            << "read " << n << " failing gave " << result << " with next " << next;
    }
    // The last read is the next field's.
    KernelTestReset();
    KernelTestFailRead(rawReads);
    readRaw(&result, &next);
    KernelTestReset();
    EXPECT_EQ(result, kResultReadFailed);

    KernelTestReset();
    // The same method for the tree reader: one clean run to count the reads, then one run for each
    // of them. Here nullptr is the failure.
    FreeDirectory(ReadDirectoryFromBuffer(bytes.data(), length, false));
    const uint32_t treeReads = KernelTestReadCount();
    for (uint32_t n = 1; n <= treeReads; ++n) {
        KernelTestReset();
        KernelTestFailRead(n);
        TiffDirectory* dir = ReadDirectoryFromBuffer(bytes.data(), length, false);
        KernelTestReset();
        EXPECT_TRUE(dir == nullptr || dir->next == sample.second) << "read " << n << " failing";
        FreeDirectory(dir);
    }
}

TEST_F(TiffDirectoryTest, SubDirectoryOutsideTheFileIsDropped) {
    TiffBytes t;
    // The file is 8 + 2 + 4 * 12 + 4 = 62 bytes long. Offset 0x10000 lies beyond it and offset 3
    // inside the header. Unlike an ordinary value that does not fit, a bad sub-directory costs
    // only its own entry: the count falls from 4 to 2 and the others close up in order.
    t.SetFirst(t.AddDirectory({Short(256, 3), At(34665, 4, 1, 0x10000), At(34853, 4, 1, 3), Short(257, 4)}));
    TiffDirectory* dir = ReadDirectoryFromBuffer(t.bytes.data(), static_cast<uint32_t>(t.bytes.size()), false);
    ASSERT_NE(dir, nullptr);
    ASSERT_EQ(dir->count, 2);
    EXPECT_EQ(dir->entries()[0].tag, 256);
    EXPECT_EQ(dir->entries()[1].tag, 257);
    FreeDirectory(dir);
}

TEST_F(TiffDirectoryTest, SubDirectoryPointingAtItsParentStopsAtTheDepthLimit) {
    TiffBytes t;
    // Nothing is appended before the directory, so it lands right behind the 8-byte header and the
    // pointer leads back to itself.
    const uint32_t self = 8;
    t.SetFirst(t.AddDirectory({Short(256, 3), At(34665, 4, 1, self)}));
    TiffDirectory* dir = ReadDirectoryFromBuffer(t.bytes.data(), static_cast<uint32_t>(t.bytes.size()), true);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(CountDirectories(dir), kMaxDirectoryDepth + 1);
    // Each level holds two entries except the deepest, which loses its pointer because nothing
    // more is read below it. With a limit of 4, say, that would be 5 directories and 9 entries.
    EXPECT_EQ(CountEntries(dir), 2 * (kMaxDirectoryDepth + 1) - 1);
    FreeDirectory(dir);
}

TEST_F(TiffDirectoryTest, ThumbnailWithoutLengthStaysAnOffset) {
    TiffBytes t;
    // The offset 0x1234 lies outside this small file. Without tag 514 there is no length to load,
    // so the offset is kept as a number and the read succeeds.
    t.SetFirst(t.AddDirectory({Short(259, 6), Long(513, 0x1234)}));
    TiffDirectory* dir = ReadDirectoryFromBuffer(t.bytes.data(), static_cast<uint32_t>(t.bytes.size()), false);
    ASSERT_NE(dir, nullptr);
    const DirectoryEntry* thumbnail = FindEntry(dir, 513);
    ASSERT_NE(thumbnail, nullptr);
    EXPECT_EQ(thumbnail->count, 1u);
    EXPECT_FALSE(ThumbnailLoaded(*thumbnail));
    EXPECT_EQ(EntryWord(*thumbnail), 0x1234u);
    FreeDirectory(dir);
}

// A thumbnail with a count of its own in the file is still an offset until
// its length is known.
TEST_F(TiffDirectoryTest, ThumbnailCountFromTheFileIsNotTakenForALoadedBlock) {
    TiffBytes t;
    // The entry claims seven LONGs at 0x99. Were that taken for a loaded thumbnail, 0x99 would be
    // used as a pointer to memory.
    t.SetFirst(t.AddDirectory({At(513, 4, 7, 0x99)}));
    TiffDirectory* dir = ReadDirectoryFromBuffer(t.bytes.data(), static_cast<uint32_t>(t.bytes.size()), false);
    ASSERT_NE(dir, nullptr);
    EXPECT_FALSE(ThumbnailLoaded(dir->entries()[0]));
    FreeDirectory(dir);
}

TEST_F(TiffDirectoryTest, ValuesThatDoNotFitInTheFileFailTheRead) {
    struct Case {
        const char* name;
        std::vector<RawEntry> entries;
    };
    // With one entry the file has 26 bytes, so 40 bytes from offset 8 run past its end. In the
    // second case 0x40000000 values of 8 bytes come to 2^33, which is 0 in 32 bits and would pass
    // a size check made there. The thumbnail asks for 4000 bytes from offset 8.
    const Case cases[] = {
        {"external value beyond the end", {At(270, 2, 40, 8)}},
        {"count overflowing the size", {At(270, 5, 0x40000000, 8)}},
        {"thumbnail longer than the file", {Long(513, 8), Long(514, 4000)}},
    };
    for (const Case& c : cases) {
        TiffBytes t;
        t.SetFirst(t.AddDirectory(c.entries));
        EXPECT_EQ(ReadDirectoryFromBuffer(t.bytes.data(), static_cast<uint32_t>(t.bytes.size()), false), nullptr)
            << c.name;
    }
    TiffBytes t;
    t.SetFirst(t.AddDirectory({Short(256, 1)}));
    // Offset 8 holds the entry count. 500 entries would need 6000 bytes in a file of 26.
    t.Put16(8, 500);
    EXPECT_EQ(ReadDirectoryFromBuffer(t.bytes.data(), static_cast<uint32_t>(t.bytes.size()), false), nullptr)
        << "entries beyond the end";
}

TEST_F(TiffDirectoryTest, MeasureCountsValuesRoundedUpToEven) {
    TiffDirectory* dir = AllocateDirectory(1);
    ASSERT_NE(dir, nullptr);
    // The text has to come from KernelAlloc because the directory owns it once it is stored in an
    // entry, and FreeDirectory releases it.
    void* text = KernelAlloc(5);
    std::memcpy(text, "abcd", 5);
    dir->entries()[0] = DirectoryEntry{270, kTypeAscii, 5, reinterpret_cast<uintptr_t>(text)};
    // A directory of one entry takes 2 + 12 + 4 = 18 bytes. The text adds its 5 bytes rounded up
    // to 6, which makes 24; with false the values are left out.
    EXPECT_EQ(MeasureDirectory(dir, true), 24u);
    EXPECT_EQ(MeasureDirectory(dir, false), 18u);
    FreeDirectory(dir);
}

TEST_F(TiffDirectoryTest, SerialisedBlockIsLittleEndianWhateverTheSource) {
    const ExifSample sample = MakeExifSample(true);
    TiffDirectory* dir = ReadDirectoryFromBuffer(sample.tiff.bytes.data(),
                                                 static_cast<uint32_t>(sample.tiff.bytes.size()), true);
    ASSERT_NE(dir, nullptr);
    uint8_t* block = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(SerialiseExifBlock(dir, &block, &length), kResultSuccess);
    const std::vector<uint8_t> bytes(block, block + length);
    KernelBlockFree(block);
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ((std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8)),
              (std::vector<uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0}));
    // The main directory at 8, its Exif directory right behind it.
    EXPECT_EQ(Get16(bytes, 8, false), 5);
    // The header's 8 bytes, the count, five entries and the next field put the Exif directory at
    // 74.
    const uint32_t exifOffset = 8 + 2 + 12 * 5 + 4;
    EXPECT_EQ(Get16(bytes, exifOffset, false), 3);
    // The Exif pointer is the fourth entry, so its value field is at 8 + 2 + 36 + 8 = 54.
    EXPECT_EQ(Get32(bytes, 8 + 2 + 12 * 3 + 8, false), exifOffset);
    TiffDirectory* again = ReadDirectoryFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), true);
    ExpectSameTree(dir, again);
    // A failed ASSERT inside ExpectSameTree returns only from that helper, so again is checked
    // here before it is dereferenced.
    ASSERT_NE(again, nullptr);
    ExpectSameTree(dir->second, again->second);
    FreeDirectory(again->second);
    FreeDirectory(again);
    FreeDirectory(dir->second);
    FreeDirectory(dir);
}

TEST_F(TiffDirectoryTest, WrittenTreeReadsBackInBothByteOrders) {
    for (const bool big : {false, true}) {
        // The source has the opposite byte order to the output, so values must be converted once
        // on reading and once more on writing.
        const ExifSample sample = MakeExifSample(!big);
        TiffDirectory* dir = ReadDirectoryFromBuffer(sample.tiff.bytes.data(),
                                                     static_cast<uint32_t>(sample.tiff.bytes.size()), false);
        ASSERT_NE(dir, nullptr);
        GrowingTiff out({}, 'I');
        out.cursor.flags = kCursorNewFile;
        out.cursor.nextOffset = 0;
        // A head for zero entries is used for its side effects: it writes the file header, sets
        // the cursor's byte order and clears the new-file flag. The real directory then goes to
        // offset 8, over the empty one.
        ASSERT_EQ(WriteDirectoryHead(&out.cursor, 0, big), kResultSuccess);
        EXPECT_EQ(out.cursor.byteOrder, big ? 'M' : 'I');
        EXPECT_EQ(out.cursor.flags & kCursorNewFile, 0u);
        ASSERT_EQ(SeekTo(&out.cursor, 8), kResultSuccess);
        uint32_t end = 0;
        // Passing the header's link position lets the writer make the header point at this
        // directory.
        ASSERT_EQ(WriteDirectoryHere(&out.cursor, dir->entries(), dir->count, kHeaderLinkPosition, &end),
                  kResultSuccess);
        EXPECT_EQ(CurrentPosition(&out.cursor), end);
        const std::vector<uint8_t> bytes = out.Bytes();
        TiffDirectory* again = ReadDirectoryFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), false);
        ExpectSameTree(dir, again);
        FreeDirectory(again);
        FreeDirectory(dir);
    }
}

TEST_F(TiffDirectoryTest, DirectoryHeadOfANewFileWritesTheHeaderFirst) {
    GrowingTiff out;
    out.cursor.flags = kCursorNewFile;
    // This becomes the next field of the head, which is checked at offset 8 + 2 + 36 = 46 below.
    out.cursor.nextOffset = 0x40;
    ASSERT_EQ(WriteDirectoryHead(&out.cursor, 3, true), kResultSuccess);
    const std::vector<uint8_t> bytes = out.Bytes();
    // Room for the three entries is part of the head even though none has been written: 8 + 2 + 36
    // + 4 = 50 bytes.
    ASSERT_EQ(bytes.size(), 8u + 2 + 36 + 4);
    EXPECT_EQ((std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8)),
              (std::vector<uint8_t>{'M', 'M', 0, 42, 0, 0, 0, 8}));
    EXPECT_EQ(out.cursor.ifdOffset, 8u);
    EXPECT_EQ(Get16(bytes, 8, true), 3);
    EXPECT_EQ(Get32(bytes, 8 + 2 + 36, true), 0x40u);
}

// The page's directory gains an entry: it moves to the (even) end and the
// previous directory's next field follows it; a directory that keeps its
// count stays where it was.
TEST_F(TiffDirectoryTest, GrowingDirectoryMovesToTheEvenEndAndIsRelinked) {
    for (const bool big : {false, true}) {
        PageChain chain = MakePageChain(2, big);
        // One more byte changes the parity of the file's end. Where that makes it odd, the
        // appended value and the directory reach an even offset only through padding.
        chain.tiff.bytes.push_back(0xAA);
        GrowingTiff tiff(chain.tiff.bytes, big ? 'M' : 'I');
        ASSERT_EQ(OpenTiff(&tiff.cursor, 0), kResultSuccess);
        uint32_t page = 2;
        ASSERT_EQ(GotoPage(&tiff.cursor, &page, nullptr), kResultSuccess);
        DirectoryEntry* entries = nullptr;
        int32_t count = 0;
        uint32_t next = 0;
        ASSERT_EQ(ReadRawEntries(&tiff.cursor, 0, 1, &entries, &count, &next), kResultSuccess);
        const EntrySource make{271, kTypeAscii, 6, "Maker"};
        ASSERT_EQ(AddOrReplaceRawEntry(&tiff.cursor, entries, &count, count + 1, &make, true), kResultSuccess);
        EXPECT_EQ(EntryWord(entries[count - 1]) % 2, 0u) << "values start on even offsets";
        uint32_t offset = tiff.cursor.ifdOffset;
        // Passing true says that the directory has grown. The offset comes back as the new place,
        // and linkPosition is the field in the previous directory that is changed to name it.
        ASSERT_EQ(WriteRawDirectory(&tiff.cursor, entries, count, true, &offset, next, tiff.cursor.linkPosition),
                  kResultSuccess);
        KernelFree(entries);
        const std::vector<uint8_t> bytes = tiff.Bytes();
        EXPECT_EQ(offset % 2, 0u);
        EXPECT_GT(offset, chain.directories[1]);
        EXPECT_EQ(Get32(bytes, chain.tiff.NextField(chain.directories[0]), big), offset);
        EXPECT_EQ(Get16(bytes, offset, big), 5);

        // The chain is walked afresh, so the cursor takes its directory offset and link position
        // from the file as it now is.
        ASSERT_EQ(OpenTiff(&tiff.cursor, 0), kResultSuccess);
        page = 2;
        ASSERT_EQ(GotoPage(&tiff.cursor, &page, nullptr), kResultSuccess);
        TiffDirectory* dir = ReadDirectory(&tiff.cursor);
        ASSERT_NE(dir, nullptr);
        ASSERT_NE(FindEntry(dir, 271), nullptr);
        EXPECT_EQ(ValueBytes(*FindEntry(dir, 271)), (std::vector<uint8_t>{'M', 'a', 'k', 'e', 'r', 0}));

        // No spare slot is requested this time, since the tag is already there and the capacity
        // passed below is just count.
        ASSERT_EQ(ReadRawEntries(&tiff.cursor, 0, 0, &entries, &count, &next), kResultSuccess);
        const uint16_t width = 99;
        const EntrySource replace{256, kTypeShort, 1, &width};
        ASSERT_EQ(AddOrReplaceRawEntry(&tiff.cursor, entries, &count, count, &replace, false), kResultSuccess);
        uint32_t same = offset;
        ASSERT_EQ(WriteRawDirectory(&tiff.cursor, entries, count, false, &same, next, tiff.cursor.linkPosition),
                  kResultSuccess);
        EXPECT_EQ(same, offset);
        // Width is the lowest tag and so the first entry; its value field begins 2 + 8 bytes into
        // the directory.
        EXPECT_EQ(Get16(tiff.Bytes(), offset + 2 + 8, big), 99);
        KernelFree(entries);
        FreeDirectory(dir);
    }
}

TEST_F(TiffDirectoryTest, EditingFreesWhatEntriesOwn) {
    const ExifSample sample = MakeExifSample(false);
    TiffDirectory* dir = ReadDirectoryFromBuffer(sample.tiff.bytes.data(),
                                                 static_cast<uint32_t>(sample.tiff.bytes.size()), false);
    ASSERT_NE(dir, nullptr);
    // Five entries in the main directory and three in the Exif one. The second directory was not
    // requested and does not count.
    EXPECT_EQ(CountEntries(dir), 8);
    EXPECT_EQ(CountDirectories(dir), 2);
    // The result is the number of entries removed, so asking again gives 0. The RATIONAL's block
    // has to be freed along with its entry.
    EXPECT_EQ(DeleteEntry(dir, 282), 1);
    EXPECT_EQ(DeleteEntry(dir, 282), 0);
    EXPECT_EQ(FindEntry(dir, 282), nullptr);
    EXPECT_EQ(dir->count, 4);

    void* text = KernelAlloc(8);
    std::memcpy(text, "changed", 8);
    // The directory takes over the new block: the test does not free it, and FreeDirectory does so
    // at the end.
    EXPECT_EQ(SetEntry(dir, 270, kTypeAscii, 8, reinterpret_cast<uintptr_t>(text)), 1);
    EXPECT_EQ(ValueBytes(*FindEntry(dir, 270)), (std::vector<uint8_t>{'c', 'h', 'a', 'n', 'g', 'e', 'd', 0}));
    EXPECT_EQ(SetEntry(dir, 271, kTypeShort, 1, 5), 0) << "nothing is added";

    const DirectoryEntry width{256, kTypeLong, 1, 640};
    const DirectoryEntry length{257, kTypeLong, 1, 480};
    // AppendEntry takes the address of dir because growing may move the directory. Pointers into
    // it that were obtained earlier must not be used afterwards.
    ASSERT_EQ(AppendEntry(&dir, &width), 1);
    ASSERT_EQ(AppendEntry(&dir, &length), 1);
    EXPECT_EQ(dir->count, 6);
    EXPECT_EQ(ReplaceEntry(dir, &width), 1);

    // The swap reaches into the Exif directory too: 640 and 480 change places in tags 256 and 257
    // and also in 40962 and 40963.
    EXPECT_EQ(SwapDimensionTags(dir, 1), 1);
    EXPECT_EQ(EntryWord(*FindEntry(dir, 256)), 480u);
    EXPECT_EQ(EntryWord(*FindEntry(dir, 257)), 640u);
    const TiffDirectory* exif = EntryBlock<const TiffDirectory>(*FindExifPointer(dir));
    EXPECT_EQ(EntryWord(*FindEntry(const_cast<TiffDirectory*>(exif), 40962)), 480u);
    EXPECT_EQ(SwapDimensionTags(dir, 0), 1);
    EXPECT_EQ(SwapDimensionTags(nullptr, 1), 0);

    DirectoryEntry inlineEntry{1, kTypeShort, 1, 1};
    DirectoryEntry external{2, kTypeAscii, 9, 0};
    DirectoryEntry childA{34665, kTypeLong, 1, 0};
    DirectoryEntry childB{34853, kTypeLong, 1, 0};
    // An inline number and an external block cannot trade places, so the call answers 0. Two
    // sub-directory pointers are of the same kind and can.
    EXPECT_EQ(SwapEntryValues(&inlineEntry, &external), 0);
    EXPECT_EQ(SwapEntryValues(&childA, &childB), 1);

    // Deleting the pointer also frees the directory below it, which brings the count of
    // directories from 2 to 1.
    EXPECT_EQ(DeleteEntry(dir, 34665), 1);
    EXPECT_EQ(CountDirectories(dir), 1);
    FreeDirectory(dir);
}

TEST_F(TiffDirectoryTest, CopiedTreeSharesValuesButNotDirectories) {
    const ExifSample sample = MakeExifSample(false);
    TiffDirectory* dir = ReadDirectoryFromBuffer(sample.tiff.bytes.data(),
                                                 static_cast<uint32_t>(sample.tiff.bytes.size()), false);
    ASSERT_NE(dir, nullptr);
    TiffDirectory* copy = nullptr;
    ASSERT_EQ(CopyDirectoryTree(&copy, dir), 1);
    ASSERT_NE(copy, nullptr);
    ExpectSameTree(dir, copy);
    // The copy has an Exif directory of its own, while the RATIONAL's block is the same memory in
    // both trees.
    EXPECT_NE(FindExifPointer(copy)->value, FindExifPointer(dir)->value);
    EXPECT_EQ(FindEntry(copy, 282)->value, FindEntry(dir, 282)->value);
    // Only the copy's directories are released here, because dir still owns the shared values.
    // FreeDirectory on both trees would free those values twice.
    FreeDirectoryStructure(copy);
    FreeDirectory(dir);
    // The pointer starts out non-null, so finding nullptr afterwards shows that copying an empty
    // tree stores a result as well as reporting success.
    TiffDirectory* none = dir;
    EXPECT_EQ(CopyDirectoryTree(&none, nullptr), 1);
    EXPECT_EQ(none, nullptr);
}

TEST_F(TiffDirectoryTest, AllocationFailuresLeaveNothingBehind) {
    const ExifSample sample = MakeExifSample(true);
    for (uint32_t n = 1;; ++n) {
        // Makes the n-th allocation from here fail; the call with 0 switches that off again before
        // anything else runs.
        KernelTestFailAllocation(n);
        TiffDirectory* dir = ReadDirectoryFromBuffer(sample.tiff.bytes.data(),
                                                     static_cast<uint32_t>(sample.tiff.bytes.size()), false);
        KernelTestFailAllocation(0);
        if (dir == nullptr) {
            continue;
        }
        uint8_t* block = nullptr;
        uint32_t length = 0;
        // Serialising is tried with a failure at each allocation in turn, until m is beyond the
        // last one and the call succeeds. On failure block has to stay nullptr, so there is
        // nothing to release.
        for (uint32_t m = 1;; ++m) {
            KernelTestFailAllocation(m);
            const int32_t result = SerialiseExifBlock(dir, &block, &length);
            KernelTestFailAllocation(0);
            if (result == kResultSuccess) {
                KernelBlockFree(block);
                break;
            }
            EXPECT_EQ(result, kResultNoMemory);
            EXPECT_EQ(block, nullptr);
        }
        EXPECT_EQ(dir->count, 5) << "allocation " << n;
        FreeDirectory(dir);
        // The loop goes on past the first successful read up to n = 21, so a result obtained in
        // spite of a failed allocation would have its count checked too.
        if (n > 20) {
            break;
        }
    }
}

// Damaged copies of a good block: flipped bytes, cut ends. Every read ends
// and frees what it made.
TEST_F(TiffDirectoryTest, ArbitraryBytesAreReadSafely) {
    // The fixed seed makes each run damage the same bytes, so a failure can be repeated.
    std::mt19937 random(7);
    for (const bool big : {false, true}) {
        const ExifSample sample = MakeExifSample(big);
        for (int round = 0; round < 3000; ++round) {
            std::vector<uint8_t> bytes = sample.tiff.bytes;
            const int flips = 1 + static_cast<int>(random() % 6);
            for (int i = 0; i < flips; ++i) {
                bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
            }
            if (random() % 4 == 0) {
                // About one copy in four is also cut, possibly down to nothing, as the new length
                // ranges from 0 to one less than the old.
                bytes.resize(random() % bytes.size());
            }
            // Both a tree and nullptr are acceptable here. A tree that does come back is also
            // measured, which goes over its entries once more before they are freed.
            TiffDirectory* dir = ReadDirectoryFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), true);
            if (dir != nullptr) {
                MeasureDirectory(dir, true);
                FreeDirectory(dir->second);
                FreeDirectory(dir);
            }
        }
    }
}

TEST_F(TiffDirectoryTest, WriteFailuresAreReported) {
    const ExifSample sample = MakeExifSample(false);
    TiffDirectory* dir = ReadDirectoryFromBuffer(sample.tiff.bytes.data(),
                                                 static_cast<uint32_t>(sample.tiff.bytes.size()), false);
    ASSERT_NE(dir, nullptr);
    for (uint32_t n = 1;; ++n) {
        // The output is rebuilt for each n, so leftovers of a failed attempt do not affect the
        // next one.
        GrowingTiff out({'I', 'I', 42, 0, 8, 0, 0, 0});
        ASSERT_EQ(SeekTo(&out.cursor, 8), kResultSuccess);
        KernelTestFailWrite(n);
        uint32_t end = 0;
        const int32_t result = WriteDirectoryHere(&out.cursor, dir->entries(), dir->count, 0, &end);
        KernelTestFailWrite(0);
        if (result == kResultSuccess) {
            // Success means that n has gone beyond the last write. Above 5, at least five separate
            // writes have been failed and reported first.
            EXPECT_GT(n, 5u);
            break;
        }
        EXPECT_EQ(result, kResultWriteFailed) << n;
    }
    FreeDirectory(dir);
}

TEST_F(TiffDirectoryTest, AppendValueStartsAndEndsEven) {
    GrowingTiff out({1, 2, 3});
    DirectoryEntry entry{270, kTypeAscii, 5, 0};
    ASSERT_EQ(AppendValue(&out.cursor, &entry, "abcd", kAtFileEnd), kResultSuccess);
    // The file ends at 3, so one zero byte is added and the text starts at 4. Its 5 bytes end at
    // 9, and another zero brings the file to 10.
    EXPECT_EQ(EntryWord(entry), 4u);
    EXPECT_EQ(out.Bytes(), (std::vector<uint8_t>{1, 2, 3, 0, 'a', 'b', 'c', 'd', 0, 0}));
    DirectoryEntry small{274, kTypeShort, 2, 0};
    const uint16_t values[2] = {3, 4};
    ASSERT_EQ(AppendValue(&out.cursor, &small, values, kAtFileEnd), kResultSuccess);
    // Two SHORTs are exactly 4 bytes and stay in the entry, the first in the low half of the word:
    // 3 + 4 * 65536. The file is not touched and keeps its 10 bytes.
    EXPECT_EQ(EntryWord(small), 0x00040003u);
    EXPECT_EQ(out.Bytes().size(), 10u);
}

TEST_F(TiffDirectoryTest, ReadEntryValueConvertsAndChecksTheType) {
    const ExifSample sample = MakeExifSample(true);
    MemoryTiff tiff(sample.tiff.bytes);
    ASSERT_EQ(OpenTiff(&tiff.cursor, 0), kResultSuccess);
    DirectoryEntry* entries = nullptr;
    int32_t count = 0;
    ASSERT_EQ(ReadRawEntries(&tiff.cursor, 0, 0, &entries, &count, nullptr), kResultSuccess);
    const int32_t rational = FindRawEntry(entries, count, 282);
    ASSERT_GE(rational, 0);
    // The destination has to be large enough for the whole value: a RATIONAL fills two 32-bit
    // words, while the SHORT below writes into a uint16_t.
    uint32_t value[2] = {};
    ASSERT_EQ(ReadEntryValue(&tiff.cursor, &entries[rational], value), kResultSuccess);
    EXPECT_EQ(value[0], 72u);
    EXPECT_EQ(value[1], 1u);
    uint16_t orientation = 0;
    ASSERT_EQ(ReadEntryValue(&tiff.cursor, &entries[FindRawEntry(entries, count, 274)], &orientation),
              kResultSuccess);
    EXPECT_EQ(orientation, 6);
    EXPECT_EQ(FindRawEntry(entries, count, 1), -1);
    DirectoryEntry odd = entries[0];
    // Only the type is altered, on a copy of a good entry, so the result can be put down to the
    // type alone.
    odd.type = 13;
    EXPECT_EQ(ReadEntryValue(&tiff.cursor, &odd, value), kResultBadTagType);
    // 64 bytes at 0x7000 lie far beyond the end of this small file, so the type is accepted and
    // the read fails.
    DirectoryEntry outside{270, kTypeAscii, 64, 0x7000};
    EXPECT_EQ(ReadEntryValue(&tiff.cursor, &outside, value), kResultReadFailed);
    KernelFree(entries);
}

TEST_F(TiffDirectoryTest, UserTagsExcludeStructuralOnes) {
    // Beside the structural tags, the rows reject type numbers on either side of 1 to 12, a count
    // of 0 and a value of 0. DOUBLE, type 12, is the highest type that passes.
    const struct {
        DirectoryEntry entry;
        bool expected;
    } cases[] = {
        {{33434, kTypeRational, 1, 1}, true},   {{256, kTypeLong, 1, 1}, false},
        {{34665, kTypeLong, 1, 1}, false},      {{33432, kTypeAscii, 3, 1}, false},
        {{40000, 0, 1, 1}, false},              {{40000, 13, 1, 1}, false},
        {{40000, kTypeByte, 0, 1}, false},      {{40000, kTypeByte, 1, 0}, false},
        {{40000, kTypeDouble, 1, 1}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsUserTag(&c.entry), c.expected) << c.entry.tag << " type " << c.entry.type;
    }
}

TEST_F(TiffDirectoryTest, TagListIsAddedOnceAndWithinTheArray) {
    const uint32_t one = 1;
    const uint32_t two = 2;
    TagNode last{300, kTypeLong, 1, &two, nullptr};
    TagNode first{256, kTypeLong, 1, &one, &last};
    DirectoryEntry array[3] = {{256, kTypeShort, 1, 7}, {}, {}};
    int32_t count = 1;
    // No cursor is needed because a single LONG fits in its entry. The list replaces tag 256,
    // turning the SHORT 7 into the LONG 1, and adds 300, so the count goes from 1 to 2.
    ASSERT_EQ(AddTagList(nullptr, array, &count, 3, &first, false), kResultSuccess);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(array[0].type, kTypeLong);
    EXPECT_EQ(EntryWord(array[0]), 1u);
    EXPECT_EQ(EntryWord(array[1]), 2u);

    last.next = &first;  // a list that comes back on itself
    count = 1;
    // The walk must stop although no node has a null next, and tags met again must not add
    // entries.
    EXPECT_EQ(AddTagList(nullptr, array, &count, 3, &first, false), kResultSuccess);
    EXPECT_EQ(count, 2);
    TagNode extra{301, kTypeLong, 1, &one, nullptr};
    last.next = &extra;
    count = 2;
    // Tags 256 and 300 already have their slots, but 301 would need a third in an array of two.
    EXPECT_EQ(AddTagList(nullptr, array, &count, 2, &first, false), kResultNoMemory);
}

}  // namespace
}  // namespace vorn::test
