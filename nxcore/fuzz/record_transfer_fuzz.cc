// Fuzz target: a stored record transferred into an object of a described
// class. The input is the whole record (header and class part) of an
// object of a class with a basic member, a pointer, a basic array, a text,
// an array of embedded objects, a depend pointer, a transient and a static
// member; its references lead to one object the object manager knows and
// to ids it answers with a code. An object that loads is stored again and
// loaded back: the second load must give the same values. The record is
// also turned into a flat image, in an area too small for most records
// and in a large one: nothing may be written past either. No step may
// crash or read outside the record.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxfuzz.h"
#include "inc/nxbufwalker.h"
#include "inc/nxerror.h"
#include "inc/nxstring.h"
#include "nxcore/test/objlayout/transfer_world.h"

namespace {

using nxtest::InnerData;
using nxtest::OuterData;

// The object number of the one object the object manager hands out.
constexpr u32 kKnownObject = 50;

// The described classes and their world, made once for the process.
class Classes {
 public:
  Classes() : classes_(world_), known_(&world_.resource, kKnownObject, 300) {
    world_.mgr->objects[kKnownObject] = &known_;
    imageBase_.dict.cls = &classes_.outer;
    imageBase_.types = world_.types;
  }

  // The flat image of the record in an area of `capacity` bytes followed
  // by guard bytes; false when the walk wrote past the area.
  bool ImageKeepsToItsArea(NxPersClassBuffer& rec, u32 capacity) {
    constexpr u8 kGuard = 0xA5;
    std::vector<u8> area(capacity + 16, kGuard);
    NxJavaBufferWalker walker(&imageBase_, area.data(), capacity);
    if (rec.SetPos(0) != 0) return true;
    (void)walker(&rec);  // any code: only the area's bounds are checked
    if (walker.GetWritePos() > capacity) return false;
    for (u32 k = capacity; k < area.size(); ++k) {
      if (area[k] != kGuard) return false;
    }
    return true;
  }

  // A new record of the object number holding the bytes, as a read from
  // the data file leaves it.
  std::unique_ptr<NxPersClassBuffer> Record(u32 id, const uint8_t* data, size_t size) {
    auto rec = world_.NewRecord(id);
    if (rec->SetPos(0) != 0) return nullptr;
    if (size > 0 &&
        rec->Put(const_cast<uint8_t*>(data), NxBYTE_T, static_cast<int>(size)) !=
            static_cast<int>(size)) {
      return nullptr;
    }
    rec->SetDataLen(static_cast<u32>(size));
    return rec;
  }
  std::unique_ptr<NxPersClassBuffer> NewRecord(u32 id) { return world_.NewRecord(id); }

  int Load(NxPersClassBuffer& rec, OuterData& d) {
    rec.ResetPosition();
    return classes_.outer.GetBuffer(&d, &rec, 0, 0);
  }
  int Store(NxPersClassBuffer& rec, OuterData& d) {
    return classes_.outer.StoreBuffer(&d, &rec, NxDEPENDQUALIFIER);
  }
  nx_fuzz::Bytes Bytes(NxPersClassBuffer& rec) {
    const u32 length = rec.GetBufInfo()->GetDataLen();
    const u8* p = rec.GetBIData()->GetPtr(0);
    return nx_fuzz::Bytes(p, p + length);
  }
  nxtest::Item& Known() { return known_; }

 private:
  nxtest::TransferWorldBase world_;
  nxtest::OuterClasses classes_;
  nxtest::Item known_;
  // The base the flat image asks for the record's class and its types:
  // the outer class for every input, whatever its header says.
  nxtest::DictBase<nxtest::OneClassDict> imageBase_;
};

Classes& World() {
  static Classes* classes = new Classes();  // lives as long as the process
  return *classes;
}

std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

// The stored values of an object, as one text.
std::string Values(const OuterData& d) {
  std::string out = std::to_string(d.n) + "|" + Text(d.text) + "|" +
                    std::to_string(d.ptr != nullptr) + std::to_string(d.dep != nullptr);
  for (i32 v : d.arr) out += "," + std::to_string(v);
  for (const InnerData& e : d.emb) out += ";" + std::to_string(e.a) + "/" + std::to_string(e.b);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Classes& world = World();
  auto rec = world.Record(1, data, size);
  if (rec == nullptr) return 0;
  if (!world.ImageKeepsToItsArea(*rec, 24) || !world.ImageKeepsToItsArea(*rec, 4096)) std::abort();
  OuterData d;
  if (world.Load(*rec, d) < 0) return 0;

  auto again = world.NewRecord(2);
  if (world.Store(*again, d) < 0) return 0;
  OuterData back;
  if (world.Load(*again, back) < 0 || Values(back) != Values(d)) std::abort();
  return 0;
}

extern "C" int NxFuzzWriteSeeds(const char* folder) {
  Classes& world = World();
  struct Seed {
    const char* name;
    bool pointers;
    const char* text;
  };
  const Seed seeds[] = {
      {"with-references", true, "abc"},
      {"null-references", false, ""},
      {"long-text", true, "a text that is longer than the fixed part of the record"},
  };
  int rc = 0;
  for (const Seed& s : seeds) {
    OuterData d;
    d.n = 7;
    d.arr[0] = 1;
    d.arr[1] = -2;
    d.arr[2] = 3;
    d.text = s.text;
    for (int i = 0; i < 3; ++i) d.emb[i] = {10 * (i + 1), static_cast<i16>(-i)};
    if (s.pointers) d.ptr = d.dep = &world.Known();
    auto rec = world.NewRecord(1);
    if (world.Store(*rec, d) < 0) return -1;
    rc |= nx_fuzz::WriteSeed(folder, s.name, world.Bytes(*rec));
  }
  return rc;
}
