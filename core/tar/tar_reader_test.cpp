/*
 * Builds tar archives byte by byte and checks what TarReader makes of them: entry names, types,
 * sizes, mtimes, data and errors. ArchiveBuilder appends headers sealed with their checksum, data
 * padded after it, pax extension entries and old GNU sparse headers with their extension blocks,
 * and end() adds the two zero blocks. read_archive drives a reader the way a caller would: next(),
 * then read() until it answers 0, then next() again, stopping at the first error. Most tests build
 * an archive, read it all and compare each entry; the error tests instead damage or cut the bytes
 * and compare the IoError.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/codec/stream_codec.h"
#include "core/tar/tar_header.h"
#include "core/tar/tar_reader.h"

namespace morvek::tar {
namespace {

// Byte-level builder of tar archives, including ones Morvek never writes.
class ArchiveBuilder {
 public:
  // Field values for header(); each one lands at its fixed offset in the 512-byte block, and any
  // field left empty stays zero bytes.
  struct Header {
    std::string name = "";
    char type = kTypeFile;
    uint64_t size = 0;
    std::string prefix = "";  // written only with `posix`
    bool posix = true;       // "ustar\0" "00" magic; else GNU's "ustar  \0"
    bool v7 = false;         // no magic at all, as before ustar
    std::string link = "";
    int64_t mtime = 1'000;
  };

  // Fields are written into a zeroed block at the tar offsets: name 0, mode 100, size 124, mtime
  // 136, type 156, link 157, magic 257, prefix 345. put() writes no NUL, so a name of exactly 100
  // bytes fills its field with no terminator. The size and mtime go in as 11 octal digits.
  ArchiveBuilder& header(const Header& h) {
    Block block{};
    put(block, 0, h.name.substr(0, 100));
    put(block, 100, "0000644");
    put(block, 124, octal(h.size, 11));
    put(block, 136, octal(static_cast<uint64_t>(h.mtime), 11));
    block[156] = static_cast<uint8_t>(h.type);
    put(block, 157, h.link.substr(0, 100));
    // With v7 the block keeps zeros from offset 257 on, so the reader finds no magic and no
    // prefix.
    if (h.v7) {
      // The magic and everything after it stay zero.
    } else if (h.posix) {
      // The two literals join to the 8 bytes "ustar", NUL, '0', '0'; memcpy copies exactly those
      // 8.
      std::memcpy(block.data() + 257, "ustar\0" "00", 8);
      put(block, 345, h.prefix.substr(0, 155));
    } else {
      std::memcpy(block.data() + 257, "ustar  \0", 8);
    }
    // Sealing comes after every field is written, since the checksum covers the whole block.
    seal(block);
    append(block);
    return *this;
  }
  // Appends the bytes, then as many zeros as padding_after gives for that length, so the header
  // written next starts where the reader looks for it.
  ArchiveBuilder& data(std::string_view bytes) {
    append(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    bytes_.resize(bytes_.size() + padding_after(bytes.size()), 0);
    return *this;
  }
  // The size field is set from the content, so header and data always agree here; header() with
  // data() is used where a test needs them to differ.
  ArchiveBuilder& file(const Header& h, std::string_view content) {
    Header with_size = h;
    with_size.size = content.size();
    return header(with_size).data(content);
  }
  // An extension record is an ordinary entry named "PaxHeader" whose data is the records; passing
  // kTypePaxGlobal or kTypeSolarisPaxHeader gives the other kinds.
  ArchiveBuilder& pax(std::string_view records, char type = kTypePaxHeader) {
    return file({.name = "PaxHeader", .type = type}, records);
  }
  // An old GNU sparse entry: its 'S' header with the first four regions, then extension
  // blocks of 21 regions while more are left, then the stored bytes.
  ArchiveBuilder& gnu_sparse(std::string_view name, uint64_t real_size,
                             const std::vector<SparseRegion>& regions, std::string_view stored) {
    // The size field holds the stored byte count and offset 483 holds the real size. The header
    // has 4 slots of 24 bytes from 386 (12 for the offset, 12 for the size): 386 + 4 * 24 = 482,
    // the flag byte that says an extension block follows. An extension block has 21 slots from 0:
    // 21 * 24 = 504, its own flag byte.
    Block block{};
    put(block, 0, name);
    put(block, 100, "0000644");
    put(block, 124, octal(stored.size(), 11));
    put(block, 136, octal(1'000, 11));
    block[156] = static_cast<uint8_t>(kTypeGnuSparse);
    std::memcpy(block.data() + 257, "ustar  \0", 8);
    put(block, 483, octal(real_size, 11));
    size_t slot_offset = 386;
    size_t slots = 4;
    size_t flag = 482;
    // A block is flushed only when a region is still left and the current block has no free slot,
    // so exactly 4 regions need no extension block. With 30 regions: 4 go in the header, 21 in a
    // first extension block and 5 in a second, and the flag is set in the header and in the first
    // extension block only.
    for (size_t i = 0;; ++i) {
      if (i < regions.size() && slots == 0) {
        block[flag] = 1;
        // Only the header gets a checksum; extension blocks are appended as they are.
        if (flag == 482) seal(block);
        append(block);
        block = Block{};
        slot_offset = 0;
        slots = 21;
        flag = 504;
      }
      if (i == regions.size()) break;
      put(block, slot_offset, octal(regions[i].offset, 11));
      put(block, slot_offset + 12, octal(regions[i].size, 11));
      slot_offset += 24;
      --slots;
    }
    // The last block is sealed only when it is still the header, that is when there were at most 4
    // regions.
    if (flag == 482) seal(block);
    append(block);
    return data(stored);
  }
  // Appends with no padding, for blocks built elsewhere or bytes meant to break block alignment.
  ArchiveBuilder& raw(std::span<const uint8_t> bytes) {
    append(bytes);
    return *this;
  }
  // Two zero blocks; the reader stops at the first of them.
  ArchiveBuilder& end() {
    bytes_.resize(bytes_.size() + 2 * kBlockSize, 0);
    return *this;
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

  // The length counts its own digits, so it grows until digits plus body equal it. "path"="x"
  // gives the body " path=x\n" of 8 bytes; 9 has one digit and 1 + 8 = 9, so the record is "9
  // path=x\n". A 9-byte body tries 10 (2 + 9 = 11), then 11, which fits.
  static std::string pax_record(std::string_view key, std::string_view value) {
    const std::string body = " " + std::string(key) + "=" + std::string(value) + "\n";
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    return std::to_string(length) + body;
  }

  // The checksum is summed with its own 8-byte field taken as spaces, then stored as 6 octal
  // digits, a NUL at 154, and the space left at 155. The largest sum, 512 * 255 = 130560, is below
  // 8^6 = 262144, so 6 digits always hold it.
  static void seal(Block& block) {
    std::memset(block.data() + 148, ' ', 8);
    uint32_t sum = 0;
    for (uint8_t b : block) sum += b;
    put(block, 148, octal(sum, 6));
    block[154] = 0;
  }

 private:
  // No terminator is written; bytes past the text keep what the block held, which is zero for a
  // fresh block.
  static void put(Block& block, size_t offset, std::string_view text) {
    std::memcpy(block.data() + offset, text.data(), text.size());
  }
  // Fixed width, zero-filled from the left: octal(10, 11) gives "00000000012". Digits above the
  // width are dropped.
  static std::string octal(uint64_t value, int digits) {
    std::string out(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0 && value != 0; --i, value >>= 3) {
      out[static_cast<size_t>(i)] = static_cast<char>('0' + (value & 7));
    }
    return out;
  }
  void append(std::span<const uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

  std::vector<uint8_t> bytes_;
};

// One entry as next() gave it, with all the bytes read() gave for it.
struct ReadEntry {
  TarEntry entry;
  std::string data;
};

// Every entry with its data, or the first error.
std::expected<std::vector<ReadEntry>, platform::IoError> read_archive(std::span<const uint8_t> bytes) {
  // The 700-byte buffer is larger than a block and not a multiple of 512, so single reads cross
  // block boundaries and end mid-block.
  codec::MemoryReader source(bytes);
  TarReader reader(source);
  std::vector<ReadEntry> out;
  for (;;) {
    auto next = reader.next();
    if (!next) return std::unexpected(next.error());
    // No entry means the end of the archive; every entry read so far is returned.
    if (!*next) return out;
    ReadEntry read{**next, {}};
    uint8_t buffer[700];
    for (;;) {
      auto got = reader.read(buffer);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
      read.data.append(reinterpret_cast<const char*>(buffer), *got);
    }
    out.push_back(std::move(read));
  }
}

// The names come from five sources in turn: a GNU long name, a pax "path" that wins over the
// header's name, a ustar prefix joined with '/', a GNU header whose bytes at 345 are not a prefix,
// and a 100-byte name field with no NUL.
TEST(TarReader, NamesComeFromLongNamesPaxPathsAndUstarPrefixes) {
  const std::string long_name = std::string(150, 'l') + "/file.txt";
  const std::string hundred(100, 'h');  // fills the name field without a NUL
  ArchiveBuilder archive;
  archive.raw(gnu_entry_header(long_name, kTypeFile, 0644, 3, 5)).data("abc");
  archive.pax(ArchiveBuilder::pax_record("path", "pax/ñame.txt"))
      .file({.name = "ignored-short-name"}, "pax data");
  archive.file({.name = "name.txt", .prefix = "deep/prefix"}, "ustar data");
  // A GNU header's prefix area is not a prefix.
  archive.file({.name = "gnu.txt", .prefix = "not-a-prefix", .posix = false}, "");
  archive.file({.name = hundred}, "x");
  archive.end();

  const auto entries = read_archive(archive.bytes()).value();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].entry.name, long_name);
  EXPECT_EQ(entries[0].data, "abc");
  // The header's mtime, passed last to gnu_entry_header, survives the long-name record in front of
  // it.
  EXPECT_EQ(entries[0].entry.mtime, 5);
  EXPECT_EQ(entries[1].entry.name, "pax/ñame.txt");
  EXPECT_EQ(entries[1].data, "pax data");
  EXPECT_EQ(entries[2].entry.name, "deep/prefix/name.txt");
  EXPECT_EQ(entries[3].entry.name, "gnu.txt");
  EXPECT_EQ(entries[4].entry.name, hundred);
}

// A global header is skipped rather than applied, and one pax header's records reach only the
// entry after it.
TEST(TarReader, PaxRecordsDescribeOnlyTheNextEntryAndGlobalHeadersAreSkipped) {
  ArchiveBuilder archive;
  archive.pax(ArchiveBuilder::pax_record("comment", "global"), kTypePaxGlobal);
  // "-1.25" rounds down to -2, not toward zero. The 120-byte linkpath could not fit the 100-byte
  // link field.
  archive.pax(ArchiveBuilder::pax_record("mtime", "-1.25") +
              ArchiveBuilder::pax_record("linkpath", std::string(120, 't')) +
              ArchiveBuilder::pax_record("GNU.sparse.major", "1"));
  archive.header({.name = "link", .type = kTypeSymlink, .link = "short"});
  archive.file({.name = "plain", .mtime = 77}, "data");
  archive.end();

  const auto entries = read_archive(archive.bytes()).value();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].entry.type, kTypeSymlink);
  EXPECT_EQ(entries[0].entry.link_name, std::string(120, 't'));
  EXPECT_EQ(entries[0].entry.mtime, -2);
  EXPECT_EQ(entries[1].entry.name, "plain");
  EXPECT_EQ(entries[1].entry.mtime, 77);
  // Nothing from the pax header carries over to "plain": its own mtime and an empty link name.
  EXPECT_EQ(entries[1].entry.link_name, "");
}

// The header says 0 bytes but 10 follow. Reading "after" correctly shows the reader used the pax
// size to find the next header.
TEST(TarReader, PaxSizeOverridesTheHeader) {
  ArchiveBuilder archive;
  archive.pax(ArchiveBuilder::pax_record("size", "10"));
  archive.header({.name = "sized", .size = 0}).data("0123456789");
  archive.file({.name = "after"}, "ok").end();
  const auto entries = read_archive(archive.bytes()).value();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].data, "0123456789");
  EXPECT_EQ(entries[1].data, "ok");
}

// The three flavours of header: POSIX ustar, GNU, and pre-POSIX (v7) with no magic.
struct Flavour {
  const char* what;
  bool posix;
  bool v7;
};
constexpr Flavour kFlavours[] = {{"ustar", true, false}, {"gnu", false, false}, {"v7", false, true}};

// Folders, links, devices and FIFOs carry no data whatever their size field says, in
// every flavour of header: the entries after them start at the next block.
TEST(TarReader, EntriesThatCarryNoDataSkipNothingWhateverTheirSize) {
  // A size of 255 would make the reader skip one block if it were honoured. header() appends no
  // data, so that block is one.txt's header and the test would then see only two entries.
  const std::pair<char, const char*> cases[] = {
      {kTypeHardLink, "hard"}, {kTypeSymlink, "sym"}, {kTypeCharDevice, "chr"},
      {kTypeBlockDevice, "blk"}, {kTypeDirectory, "dir/"}, {kTypeFifo, "fifo"},
  };
  for (const Flavour& flavour : kFlavours) {
    for (const auto& [type, name] : cases) {
      SCOPED_TRACE(std::string(flavour.what) + " " + name);
      // Every header gets the link "one.txt", even the regular files; the link field should not
      // change how the files are read.
      const auto header = [&](const char* entry_name, char entry_type, uint64_t size) {
        return ArchiveBuilder::Header{.name = entry_name, .type = entry_type, .size = size,
                                      .posix = flavour.posix, .v7 = flavour.v7, .link = "one.txt"};
      };
      ArchiveBuilder archive;
      archive.header(header(name, type, 255));
      archive.header(header("one.txt", kTypeFile, 5)).data("first");
      archive.header(header("two.txt", kTypeFile, 6)).data("second").end();

      const auto entries = read_archive(archive.bytes());
      ASSERT_TRUE(entries.has_value()) << entries.error().text();
      ASSERT_EQ(entries->size(), 3u);
      EXPECT_EQ((*entries)[0].entry.name, name);
      EXPECT_EQ((*entries)[0].entry.type, type);
      EXPECT_EQ((*entries)[0].entry.size, 0u);
      EXPECT_EQ((*entries)[0].data, "");
      EXPECT_EQ((*entries)[1].entry.name, "one.txt");
      EXPECT_EQ((*entries)[1].data, "first");
      EXPECT_EQ((*entries)[2].entry.name, "two.txt");
      EXPECT_EQ((*entries)[2].data, "second");
    }
  }
}

// A regular entry ('0', NUL or the contiguous '7') whose name ends with '/' is a folder,
// as old tars write them.
TEST(TarReader, RegularEntriesNamedWithAFinalSlashAreOldStyleFolders) {
  for (const Flavour& flavour : kFlavours) {
    for (const char type : {kTypeFile, kTypeOldFile, kTypeContiguous}) {
      SCOPED_TRACE(std::string(flavour.what) + " type " + std::to_string(int{type}));
      using Header = ArchiveBuilder::Header;
      const auto header = [&](const char* name, char entry_type) {
        return Header{.name = name, .type = entry_type, .posix = flavour.posix,
                                      .v7 = flavour.v7};
      };
      // A folder's size field may say anything (a folder's size on disk, as some writers
      // put it): no data follows. Here the next header stands where its data would be.
      ArchiveBuilder archive;
      // "old/" has a size of 0; "sized/" claims 512, exactly one block, and that block is the
      // header of "next".
      archive.header(header("old/", type));
      archive.file(header("old/in.txt", type), "abc");
      Header sized = header("sized/", type);
      sized.size = 512;
      archive.header(sized);
      archive.file(header("next", type), "ok").end();

      const auto entries = read_archive(archive.bytes());
      ASSERT_TRUE(entries.has_value()) << entries.error().text();
      ASSERT_EQ(entries->size(), 4u);
      EXPECT_EQ((*entries)[0].entry.type, kTypeDirectory);
      EXPECT_EQ((*entries)[0].entry.size, 0u);
      EXPECT_EQ((*entries)[1].entry.type, type);
      EXPECT_EQ((*entries)[1].data, "abc");
      EXPECT_EQ((*entries)[2].entry.type, kTypeDirectory);
      EXPECT_EQ((*entries)[2].entry.size, 0u);
      EXPECT_EQ((*entries)[3].entry.name, "next");
      EXPECT_EQ((*entries)[3].data, "ok");
    }
  }
}

// A pax "size" record gives a hard link a body (pax allows one) but no other data-less
// entry; a pax header without one leaves the link's size field ignored.
TEST(TarReader, OnlyAPaxSizeGivesAHardLinkData) {
  // Three data-less entries after a pax header: a hard link with a pax size (it gets data), a hard
  // link whose pax header has no size (its field of 255 is ignored), and a folder with a pax size
  // (it stays empty).
  ArchiveBuilder archive;
  archive.file({.name = "target"}, "TTTT");
  archive.pax(ArchiveBuilder::pax_record("size", "7"));
  archive.header({.name = "with-body", .type = kTypeHardLink, .link = "target"}).data("LINKDAT");
  archive.pax(ArchiveBuilder::pax_record("mtime", "5"));
  // No data follows this header; the next pax header stands where 255 bytes would be.
  archive.header({.name = "sized-field", .type = kTypeHardLink, .size = 255, .link = "target"});
  archive.pax(ArchiveBuilder::pax_record("size", "255"));
  archive.header({.name = "dir/", .type = kTypeDirectory});
  archive.file({.name = "after"}, "ok").end();

  const auto entries = read_archive(archive.bytes());
  ASSERT_TRUE(entries.has_value()) << entries.error().text();
  ASSERT_EQ(entries->size(), 5u);
  EXPECT_EQ((*entries)[1].entry.name, "with-body");
  EXPECT_EQ((*entries)[1].entry.type, kTypeFile);  // the file its body makes
  EXPECT_EQ((*entries)[1].entry.size, 7u);
  EXPECT_EQ((*entries)[1].data, "LINKDAT");
  EXPECT_EQ((*entries)[2].entry.name, "sized-field");
  EXPECT_EQ((*entries)[2].entry.type, kTypeHardLink);
  EXPECT_EQ((*entries)[2].entry.size, 0u);
  EXPECT_EQ((*entries)[2].entry.mtime, 5);
  EXPECT_EQ((*entries)[3].entry.name, "dir/");
  EXPECT_EQ((*entries)[3].entry.size, 0u);
  EXPECT_EQ((*entries)[4].entry.name, "after");
  EXPECT_EQ((*entries)[4].data, "ok");
}

// GNU tar's incremental dumps store a folder as a 'D' entry whose data lists the names
// it held: a folder like any other, its list passed over.
TEST(TarReader, DumpDirsAreFoldersWhoseListIsPassedOver) {
  // The explicit length 22 keeps the embedded NULs: 7 + 9 + 5 bytes for the three names plus the
  // final NUL.
  const std::string list = std::string("Ya.txt\0Nold.txt\0Dsub\0\0", 22);
  ArchiveBuilder archive;
  // The list is real data after the header and must be passed over to reach the next entry, while
  // read() gives nothing for it.
  archive.header({.name = "d/", .type = kTypeGnuDumpDir, .size = list.size(), .posix = false}).data(list);
  archive.header({.name = "d/empty/", .type = kTypeGnuDumpDir, .posix = false});
  archive.file({.name = "d/a.txt", .posix = false}, "aaa").end();

  const auto entries = read_archive(archive.bytes());
  ASSERT_TRUE(entries.has_value()) << entries.error().text();
  ASSERT_EQ(entries->size(), 3u);
  for (size_t i : {0u, 1u}) {
    EXPECT_EQ((*entries)[i].entry.type, kTypeDirectory);
    EXPECT_EQ((*entries)[i].entry.size, 0u);
    EXPECT_EQ((*entries)[i].data, "");
  }
  EXPECT_EQ((*entries)[1].entry.name, "d/empty/");
  EXPECT_EQ((*entries)[2].entry.name, "d/a.txt");
  EXPECT_EQ((*entries)[2].data, "aaa");
}

// Headers that describe the archive or the next entry are no entries: a GNU volume label
// (whose size field GNU tar leaves all NUL) is passed over, and Solaris tar's 'X' header
// is the pax extended header it stands for, whatever its own name.
TEST(TarReader, VolumeLabelsAndSolarisExtendedHeadersAreNoEntries) {
  // Building the label and then clearing its size field leaves a stale checksum, so the first
  // block is copied out, sealed again and copied back.
  ArchiveBuilder label;
  label.header({.name = "ETIQUETA", .type = kTypeGnuVolumeLabel, .posix = false});
  std::vector<uint8_t>& bytes = label.bytes();
  std::fill(bytes.begin() + 124, bytes.begin() + 136, 0);  // the size field, all NUL
  Block first;
  std::copy_n(bytes.begin(), kBlockSize, first.begin());
  ArchiveBuilder::seal(first);
  std::copy(first.begin(), first.end(), bytes.begin());
  // The 'X' header's own name, as Solaris tar writes it, would be refused as a path.
  label.file({.name = "/tmp/PaxHeaders.378/regtype-suntar", .type = kTypeSolarisPaxHeader},
             ArchiveBuilder::pax_record("path", "misc/regtype-suntar-largo") +
                 ArchiveBuilder::pax_record("mtime", "77"));
  label.file({.name = "misc/regtype-suntar"}, "sun");
  // Extension records before a label describe the label, never the entry after it.
  label.pax(ArchiveBuilder::pax_record("path", "etiqueta"));
  label.header({.name = "OTRA", .type = kTypeGnuVolumeLabel});
  label.file({.name = "after"}, "ok").end();

  const auto entries = read_archive(label.bytes());
  ASSERT_TRUE(entries.has_value()) << entries.error().text();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].entry.name, "misc/regtype-suntar-largo");
  EXPECT_EQ((*entries)[0].entry.mtime, 77);
  EXPECT_EQ((*entries)[0].data, "sun");
  EXPECT_EQ((*entries)[1].entry.name, "after");
}

// Neither entry's data is read: next() must skip 1500 bytes of "a" and its padding to reach "b".
// The stream ends right after b's padding, at a header boundary.
TEST(TarReader, UnreadDataIsSkippedAndTheEndMayBeMissing) {
  ArchiveBuilder archive;
  archive.file({.name = "a"}, std::string(1500, 'a')).file({.name = "b"}, "bb");
  codec::MemoryReader source(archive.bytes());  // no end blocks
  TarReader reader(source);
  EXPECT_EQ(reader.next().value()->name, "a");
  EXPECT_EQ(reader.next().value()->name, "b");
  EXPECT_FALSE(reader.next().value().has_value());
  // Asking again after the end stays at the end instead of failing.
  EXPECT_FALSE(reader.next().value().has_value());
}

TEST(TarReader, MalformedPaxRecordsAreRefused) {
  // Each case is one record whose length field or content is wrong. "10 size=q\n" is well formed
  // (2 + 1 + 6 + 1 = 10 bytes) but its value is not a number, and "11 size=-4\n" is 11 bytes with
  // a negative size.
  const std::string cases[] = {
      "5 a=b",                 // no newline
      "99 path=x\n",           // length past the end
      "3 x\n",                 // length too small for a key
      "9 pathx\n",             // no '='
      "abc path=x\n",          // length not a number
      "11 size=-4\n",          // negative size
      "10 size=q\n",
  };
  for (const std::string& records : cases) {
    ArchiveBuilder archive;
    archive.pax(records).file({.name = "f"}, "x").end();
    EXPECT_FALSE(read_archive(archive.bytes()).has_value()) << records;
  }
  // An '=' inside the value does not make the record malformed.
  EXPECT_TRUE(parse_pax_records(ArchiveBuilder::pax_record("path", "a=b")).has_value());
}

TEST(TarReader, HostileHeadersFailCleanly) {
  {
    ArchiveBuilder archive;
    archive.file({.name = "f"}, "x").end();
    // Flipping one bit in the name changes the byte sum, so the stored checksum no longer matches.
    archive.bytes()[10] ^= 1;  // checksum no longer matches
    const auto result = read_archive(archive.bytes());
    ASSERT_FALSE(result.has_value());
    // The error text is checked for "suma", the checksum error's wording.
    EXPECT_NE(result.error().text().find("suma"), std::string::npos);
  }
  {
    // A long-name record that claims far more than the limit: refused before reading it.
    ArchiveBuilder archive;
    // The header claims more than kMaxExtensionSize and no data or end blocks follow; only the
    // failure is checked.
    archive.header({.name = "././@LongLink", .type = kTypeGnuLongName, .size = kMaxExtensionSize + 1});
    EXPECT_FALSE(read_archive(archive.bytes()).has_value());
  }
  {
    // An extension record with nothing after it.
    ArchiveBuilder archive;
    // A pax header followed by the end blocks leaves its records with no entry to describe.
    archive.pax(ArchiveBuilder::pax_record("path", "x")).end();
    EXPECT_FALSE(read_archive(archive.bytes()).has_value());
  }
}

// The file `regions` of `real_size` stand for, with stored bytes 'a', 'b', ... by region.
struct SparseFixture {
  std::string stored;
  std::string file;
};
// Region i is filled with the letter 'a' + i % 26 in both the stored bytes and the whole file, and
// holes stay NUL. For 3000 bytes with {0,600}, {2000,10}, {3000,0}: 600 'a', zeros up to 2000, 10
// 'b', zeros to the end, and 610 stored bytes.
SparseFixture sparse_fixture(uint64_t real_size, const std::vector<SparseRegion>& regions) {
  SparseFixture out{"", std::string(real_size, '\0')};
  for (size_t i = 0; i < regions.size(); ++i) {
    const std::string bytes(regions[i].size, static_cast<char>('a' + i % 26));
    out.stored += bytes;
    out.file.replace(regions[i].offset, bytes.size(), bytes);
  }
  return out;
}

TEST(TarReader, SparseEntriesComeOutWhole) {
  std::vector<SparseRegion> many;  // four in the header, 21 in one extension block, 5 in another
  // Region i starts at i * 1000 + 7 and holds 100 + i bytes. The last one, 29007 + 129 = 29136,
  // ends well inside 40000.
  for (uint64_t i = 0; i < 30; ++i) many.push_back({i * 1000 + 7, 100 + i});
  const SparseFixture old = sparse_fixture(40'000, many);
  const SparseFixture pax = sparse_fixture(3000, {{0, 600}, {2000, 10}, {3000, 0}});
  // A 1.0 map: the count, then an offset and a size per line, padded to one block. The entry's
  // data is this block followed by the 610 stored bytes.
  std::string map_data = "3\n0\n600\n2000\n10\n3000\n0\n";
  map_data.resize(kBlockSize, '\0');
  ArchiveBuilder archive;
  archive.gnu_sparse("old", old.file.size(), many, old.stored);
  // Pax sparse 1.0: GNU.sparse.name replaces the header's name and realsize gives the file's size,
  // while the map sits in the data.
  archive.pax(ArchiveBuilder::pax_record("GNU.sparse.major", "1") +
              ArchiveBuilder::pax_record("GNU.sparse.minor", "0") +
              ArchiveBuilder::pax_record("GNU.sparse.name", "real/name.bin") +
              ArchiveBuilder::pax_record("GNU.sparse.realsize", "3000"));
  archive.file({.name = "./GNUSparseFile.1/name.bin"}, map_data + pax.stored);
  // Pax sparse 0.1: the whole map is one comma-separated record, and the data is only the stored
  // bytes.
  archive.pax(ArchiveBuilder::pax_record("GNU.sparse.size", "3000") +
              ArchiveBuilder::pax_record("GNU.sparse.numblocks", "3") +
              ArchiveBuilder::pax_record("GNU.sparse.map", "0,600,2000,10,3000,0"));
  archive.file({.name = "zero-one"}, pax.stored);
  archive.file({.name = "after"}, "ok").end();

  const auto entries = read_archive(archive.bytes()).value();
  ASSERT_EQ(entries.size(), 4u);
  const std::pair<std::string, const SparseFixture*> expected[] = {
      {"old", &old}, {"real/name.bin", &pax}, {"zero-one", &pax}};
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(entries[i].entry.name, expected[i].first);
    EXPECT_EQ(entries[i].entry.type, kTypeFile);
    EXPECT_TRUE(entries[i].entry.sparse);
    EXPECT_EQ(entries[i].entry.size, expected[i].second->file.size());
    // Each sparse entry must read back as the whole file, holes as zeros, with the size being the
    // real size.
    EXPECT_TRUE(entries[i].data == expected[i].second->file);
  }
  EXPECT_EQ(entries[3].entry.name, "after");
  EXPECT_FALSE(entries[3].entry.sparse);
  EXPECT_EQ(entries[3].data, "ok");
}

TEST(TarReader, HostileSparseMapsAreDamagedHeaders) {
  // A 1.0 entry with a real size of 100 whose data is `map` padded to one block, then 10 stored
  // bytes.
  const auto pax_one = [](std::string_view map) {
    std::string data(map);
    data.resize(kBlockSize, '\0');
    ArchiveBuilder archive;
    archive.pax(ArchiveBuilder::pax_record("GNU.sparse.major", "1") +
                ArchiveBuilder::pax_record("GNU.sparse.minor", "0") +
                ArchiveBuilder::pax_record("GNU.sparse.realsize", "100"));
    archive.file({.name = "s"}, data + "0123456789").end();
    return archive.bytes();
  };
  // A 0.x entry whose map comes from `records`, followed by 10 stored bytes.
  const auto pax_zero = [](std::string_view records) {
    ArchiveBuilder archive;
    archive.pax(std::string(records)).file({.name = "s"}, "0123456789").end();
    return archive.bytes();
  };
  const auto old = [](uint64_t real_size, const std::vector<SparseRegion>& regions, size_t stored) {
    ArchiveBuilder archive;
    archive.gnu_sparse("s", real_size, regions, std::string(stored, 'x')).end();
    return archive.bytes();
  };
  // Six one-byte regions at 0, 10, ... 50: four fit the header and two go in one extension block.
  std::vector<SparseRegion> six;
  for (uint64_t i = 0; i < 6; ++i) six.push_back({i * 10, 1});
  std::vector<uint8_t> unreadable = old(100, six, 6);
  // Offset kBlockSize is the extension block; its slot 1 begins at 24 and holds the sixth region's
  // offset.
  std::memcpy(unreadable.data() + kBlockSize + 24, "zzzz", 4);  // the sixth region's offset
  std::vector<uint8_t> cut_extension = old(100, six, 6);
  // The header is whole, but only 100 bytes of the extension block remain, which is truncation
  // rather than a bad map.
  cut_extension.resize(kBlockSize + 100);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    platform::IoError error;
  };
  const platform::IoError truncated = codec::codec_error("archivo tar truncado");
  // Worked failures: 95 + 10 = 105 runs past 100; {0,10} and {5,10} overlap; 12 bytes are stored
  // for 10 mapped; a 1.0 count of 2 is followed by one pair; 0.1 claims 1000000000 regions but
  // lists one.
  const Case cases[] = {
      {"old: past the real size", old(100, {{95, 10}}, 10), bad_sparse_map()},
      {"old: overlapping", old(100, {{0, 10}, {5, 10}}, 20), bad_sparse_map()},
      {"old: more stored than mapped", old(100, {{0, 10}}, 12), bad_sparse_map()},
      {"old: unreadable extension slot", unreadable, bad_sparse_map()},
      {"old: extension block cut", cut_extension, truncated},
      {"1.0: huge count", pax_one("99999999999\n"), bad_sparse_map()},
      {"1.0: past the real size", pax_one("1\n95\n10\n"), bad_sparse_map()},
      {"1.0: map ends early", pax_one("2\n0\n10\n"), bad_sparse_map()},
      {"0.0: past the real size",
       pax_zero(ArchiveBuilder::pax_record("GNU.sparse.size", "5") +
                ArchiveBuilder::pax_record("GNU.sparse.offset", "0") +
                ArchiveBuilder::pax_record("GNU.sparse.numbytes", "10")),
       bad_sparse_map()},
      {"0.1: count does not match",
       pax_zero(ArchiveBuilder::pax_record("GNU.sparse.size", "100") +
                ArchiveBuilder::pax_record("GNU.sparse.numblocks", "1000000000") +
                ArchiveBuilder::pax_record("GNU.sparse.map", "0,10")),
       bad_sparse_map()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = read_archive(c.bytes);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  // A 1.0 entry too short to hold a map block.
  ArchiveBuilder short_data;
  short_data.pax(ArchiveBuilder::pax_record("GNU.sparse.major", "1") +
                 ArchiveBuilder::pax_record("GNU.sparse.realsize", "100"));
  // The data is 9 bytes, less than the block a 1.0 map is read from. Because padding and end
  // blocks follow, the error is a bad map, not truncation.
  short_data.file({.name = "s"}, "1\n0\n3\nabc").end();
  EXPECT_EQ(read_archive(short_data.bytes()).error(), bad_sparse_map());
}

TEST(TarReader, TruncationInsideAHeaderOrDataIsAnError) {
  ArchiveBuilder archive;
  // A 200-byte name, too long for the field, with 700 bytes of data (two blocks) and a second
  // entry of 1000 bytes after it.
  archive.raw(gnu_entry_header(std::string(200, 'n'), kTypeFile, 0644, 700, 0))
      .data(std::string(700, 'd'))
      .file({.name = "second"}, std::string(1000, 's'))
      .end();
  const auto& bytes = archive.bytes();
  const auto full = read_archive(bytes).value();
  ASSERT_EQ(full.size(), 2u);
  // The offset of the first of the two zero blocks end() added.
  const size_t first_end_block = bytes.size() - 2 * kBlockSize;
  // Stepping by 37 places the cuts at many offsets within headers, data and padding across the
  // whole archive.
  for (size_t cut = 1; cut < bytes.size(); cut += 37) {
    const auto result = read_archive(std::span(bytes).first(cut));
    if (result.has_value()) {
      // Only a cut at a block boundary between entries, or after the first end block,
      // ends without an error.
      EXPECT_TRUE(cut % kBlockSize == 0 || cut >= first_end_block + kBlockSize) << cut;
      EXPECT_LE(result->size(), 2u);
    }
  }
  EXPECT_FALSE(read_archive(std::span(bytes).first(4 * kBlockSize)).has_value());  // in data
}

}  // namespace
}  // namespace morvek::tar
