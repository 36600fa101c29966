// The stored forms of the revision log (record 2) and the update log
// (record 4) in the formats before and from 2323, byte for byte.
#include "nxcore/shell/rev_log_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<u8>;
using nx_shell::EncodeRevisionLogs;
using nx_shell::EncodeUpdateLogs;
using nx_shell::RevisionLogImage;
using nx_shell::UpdateLogImage;

// The encoders take the header size as an argument and leave that many zero bytes in front of the
// data.
constexpr u32 kHeader = 14;

void Append(Bytes& b, std::initializer_list<u8> bytes) { b.insert(b.end(), bytes); }

// A string's stored form: length of what follows, code set, language, the
// text, 0x00 0xFF.
void AppendText(Bytes& b, const std::string& text) {
  const NxString s(text.c_str());
  // For "dozen" this is 5 + 4 = 9, stored as 09 00. An empty string still takes 6 bytes.
  const u32 follows = static_cast<u32>(text.size()) + 4;
  Append(b, {static_cast<u8>(follows), static_cast<u8>(follows >> 8), s.GetCodeSet(), s.GetLanguage()});
  b.insert(b.end(), text.begin(), text.end());
  Append(b, {0x00, 0xFF});
}

// The record as written: header area, data, zero up to at least 512.
Bytes Record(const Bytes& data, size_t minimum = 512) {
  Bytes b(kHeader, 0);
  b.insert(b.end(), data.begin(), data.end());
  // The minimum counts the header too, and a longer record is left at its own length.
  if (b.size() < minimum) b.resize(minimum, 0);
  return b;
}

// The first entry's predecessor is expected as 3 - 1 = 2. The second one is set to 1, which is not
// 4 - 1, so a value that was given must be stored unchanged.
std::vector<RevisionLogImage> TwoRevisions() {
  RevisionLogImage first;
  first.revision = 3;
  first.changes = 0x40;
  first.revisionPredec = 0xFFFF;  // unset: stored as revision - 1
  first.revtime = NxDateTime(2024, 3, 5, 14, 7, 9);
  RevisionLogImage second;
  second.revision = 4;
  second.changes = 2;
  second.revisionPredec = 1;
  second.revtime = NxDateTime(2025, 12, 31, 23, 59, 58);
  return {first, second};
}

TEST(RevisionLogRecord, CurrentFormatIsMarkedAndCarriesThePredecessor) {
  // The leading 12 bytes end with the number of entries. Each entry then takes 13 bytes: revision,
  // changes and predecessor in two bytes each, low byte first, the year likewise (2024 is E8 07),
  // and one byte each for month, day, hour, minute and second.
  Bytes data = {0xAA, 0xFF, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
  Append(data, {3, 0, 0x40, 0, 2, 0, 0xE8, 0x07, 3, 5, 14, 7, 9});
  Append(data, {4, 0, 2, 0, 1, 0, 0xE9, 0x07, 12, 31, 23, 59, 58});
  EXPECT_EQ(EncodeRevisionLogs(TwoRevisions(), 2323, kHeader), Record(data));
  EXPECT_EQ(EncodeRevisionLogs(TwoRevisions(), 2328, kHeader), Record(data));
}

TEST(RevisionLogRecord, OlderFormatHasNeitherMarkerNorPredecessor) {
  // Before 2323 the record starts directly with the count, and an entry is 11 bytes because the
  // predecessor is left out.
  Bytes data = {2, 0, 0, 0};
  Append(data, {3, 0, 0x40, 0, 0xE8, 0x07, 3, 5, 14, 7, 9});
  Append(data, {4, 0, 2, 0, 0xE9, 0x07, 12, 31, 23, 59, 58});
  EXPECT_EQ(EncodeRevisionLogs(TwoRevisions(), 2322, kHeader), Record(data));
}

TEST(RevisionLogRecord, ManyEntriesRunPast512BytesWithoutPadding) {
  std::vector<RevisionLogImage> many(60, TwoRevisions()[1]);
  const Bytes record = EncodeRevisionLogs(many, 2328, kHeader);
  // 14 + 12 + 780 = 806 bytes, with nothing added behind the last entry.
  EXPECT_EQ(record.size(), kHeader + 12 + 60 * 13u);
}

std::vector<UpdateLogImage> TwoUpdates() {
  UpdateLogImage first;
  first.revision = 0xFFFF;  // unset: stored as the log's revision
  first.attr = 5;
  first.classid = 1234;
  first.revisionPredec = 2;
  first.svname = "dozen";
  first.idxname = "byName";
  UpdateLogImage second;
  second.revision = 7;
  second.attr = 1;
  second.classid = 99;
  second.revisionPredec = 6;
  return {first, second};
}

TEST(UpdateLogRecord, CurrentFormatIsVersionOneWithThePredecessor) {
  // The four numbers at the start of an entry are revision, attributes, class id (1234 is D2 04)
  // and predecessor; the two names follow. The second entry has its own revision 7, so the log's
  // revision does not replace it.
  Bytes data = {1, 0, 0, 0, 2, 0, 0, 0};
  Append(data, {0x09, 0x01, 5, 0, 0xD2, 0x04, 2, 0});  // revision 0x10109 keeps its low 16 bits
  AppendText(data, "dozen");
  AppendText(data, "byName");
  Append(data, {7, 0, 1, 0, 99, 0, 6, 0});
  AppendText(data, "");
  AppendText(data, "");
  EXPECT_EQ(EncodeUpdateLogs(TwoUpdates(), 0x10109, 2323, kHeader), Record(data));
}

TEST(UpdateLogRecord, OlderFormatIsVersionZeroWithoutThePredecessor) {
  Bytes data = {0, 0, 0, 0, 2, 0, 0, 0};
  // Format 2000 drops the two predecessor bytes from each entry; names and the rule for an unset
  // revision stay as they are.
  Append(data, {0x09, 0x01, 5, 0, 0xD2, 0x04});
  AppendText(data, "dozen");
  AppendText(data, "byName");
  Append(data, {7, 0, 1, 0, 99, 0});
  AppendText(data, "");
  AppendText(data, "");
  EXPECT_EQ(EncodeUpdateLogs(TwoUpdates(), 0x10109, 2000, kHeader), Record(data));
}

TEST(UpdateLogRecord, TheRecordAllowsFiftyBytesAnEntryAndGrowsToWhatLongerNamesNeed) {
  std::vector<UpdateLogImage> short_names(10, TwoUpdates()[1]);
  // With empty names an entry needs 8 + 6 + 6 = 20 bytes, yet 58 are allowed for it, so the record
  // is 602 bytes long.
  EXPECT_EQ(EncodeUpdateLogs(short_names, 1, 2328, kHeader).size(), kHeader + 8 + 10 * 58u);
  UpdateLogImage longNames = TwoUpdates()[1];
  longNames.svname = NxString(std::string(60, 's').c_str());
  longNames.idxname = NxString(std::string(60, 'i').c_str());
  std::vector<UpdateLogImage> many(10, longNames);
  // Each name takes 60 + 6 bytes, making 140 an entry. That is beyond the allowance of 58, and the
  // record grows to 1422 bytes.
  const size_t entry = 8 + (60 + 6) * 2;
  EXPECT_EQ(EncodeUpdateLogs(many, 1, 2328, kHeader).size(), kHeader + 8 + 10 * entry);
}

}  // namespace
