/*
 * Drives an in-process database shell for tests and can replay one operation as a client's request
 * to a server. The replay first executes the operation directly and copies its codes, then resets
 * the same references and runs the client's pre-call, the write of the request, the factory's run
 * on a second shell, the read of the reply and the post-call. Two in-memory adapters stand in for
 * the wire, one for each direction. Each is a queue of fields, so a reader must ask for the kinds
 * in the order they were written.
 */
#include "nxcore/test/storage/shell_fetch_driver.h"

#include <cstdio>
#include <deque>

#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxpcbufcoll.h"
#include "inc/nxstring.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxfetchops.h"
#include "nxcore/inc/nxrefcoll.h"

namespace nxtest {

namespace {

// Whatever one field carried.
struct Field {
  u16 kind = 0;
  std::vector<NxRef> refs;
  std::vector<int> codes;
  NxLockSpec lock;
  NxWatchSpec watch;
  std::string text;
  bool noText = false;
  u16 flag = 0;
};

// As on the wire: an entry that failed before or is to be skipped is
// neither sent nor given a result.
bool Travels(const _NxExecutableReference* e) {
  // Only negative codes and WRN_NX_SKIP_THIS hold an entry back; one with another warning still
  // travels. The pre-call's own code counts too, since an entry may be marked there alone.
  return e != nullptr && e->GetErrCode() >= 0 && e->GetErrCode() != WRN_NX_SKIP_THIS &&
         e->GetPreErrCode() >= 0 && e->GetPreErrCode() != WRN_NX_SKIP_THIS;
}

// Reads give back the fields in the order they were written; records move
// through a collection of its own.
class MirrorAdapter : public NxJobAdapter {
 public:
  explicit MirrorAdapter(NxTransactionResource* resource) : resource_(resource) {}
  // Releases records that were written but never read, so the resource must outlive the adapter.
  ~MirrorAdapter() override { records_.Clear(resource_); }
  using NxJobAdapter::GetData;
  using NxJobAdapter::PutData;

  int PutData(const void* value, char type, u32) override {
    Field f = Note(static_cast<u16>(type));
    if (type == 0x0b) {
      const auto* text = static_cast<const NxString*>(value);
      f.noText = text == nullptr;
      // A null pointer or null text leaves f.text empty, as a std::string must not be built from
      // null; the reader then gets an empty string.
      if (text != nullptr && text->StrGet() != nullptr) f.text = text->StrGet();
    } else if (type == 0x1b) {
      f.flag = *static_cast<const u16*>(value);
    }
    // Types other than these two are queued with their kind alone: their order is still checked,
    // but no value comes back.
    fields_.push_back(f);
    return 0;
  }
  int GetData(void* value, char type, u32) override {
    Field f;
    if (!Take(static_cast<u16>(type), f)) return ERR_NX_ILLEGAL_USE;
    if (type == 0x0b && value != nullptr) *static_cast<NxString*>(value) = NxString(f.text.c_str());
    if (type == 0x1b) *static_cast<u16*>(value) = f.flag;
    return 0;
  }
  int PutData(const NxLockSpec* lock) override {
    Field f = Note(NxSTREAM_LOCKSPEC);
    // Copied by value, so the queued field does not depend on the caller's object; lock must not
    // be null.
    f.lock = *lock;
    fields_.push_back(f);
    return 0;
  }
  int GetData(NxLockSpec* lock) override {
    Field f;
    if (!Take(NxSTREAM_LOCKSPEC, f)) return ERR_NX_ILLEGAL_USE;
    *lock = f.lock;
    return 0;
  }
  int PutData(const NxWatchSpec* watch) override {
    Field f = Note(NxSTREAM_WATCHSPEC);
    f.watch = *watch;
    fields_.push_back(f);
    return 0;
  }
  int GetData(NxWatchSpec* watch) override {
    Field f;
    if (!Take(NxSTREAM_WATCHSPEC, f)) return ERR_NX_ILLEGAL_USE;
    *watch = f.watch;
    return 0;
  }
  int PutDataReferenceCollection(_NxExecutableCollection* c, NxShellOperation*) override {
    Field f = Note(NxSTREAM_REFCOLLECTION);
    for (u32 i = 0; i < c->GetNum(); ++i) {
      if (!Travels(c->GetExecElement(i))) continue;
      NxRef ref;
      (void)c->GetExecElement(i)->GetPureReference()->GetNxRef(ref);
      f.refs.push_back(ref);
    }
    fields_.push_back(f);
    return 0;
  }
  int GetDataReferenceCollection(_NxExecutableCollection* c, NxShellOperation*) override {
    Field f;
    if (!Take(NxSTREAM_REFCOLLECTION, f)) return ERR_NX_ILLEGAL_USE;
    // Adding in the sent order matters, because the results come back as bare codes that are
    // matched by position.
    for (const NxRef& ref : f.refs) {
      const int rc = c->Add(ref);
      if (rc < 0) return rc;
    }
    return 0;
  }
  int PutDataCollectionResult(_NxExecutableCollection* c, NxShellOperation*) override {
    Field f = Note(NxSTREAM_COLLECTION_RESULT);
    for (u32 i = 0; i < c->GetNum(); ++i) f.codes.push_back(c->GetExecElement(i)->GetErrCode());
    fields_.push_back(f);
    return 0;
  }
  int GetDataCollectionResult(_NxExecutableCollection* c, NxShellOperation*) override {
    Field f;
    if (!Take(NxSTREAM_COLLECTION_RESULT, f)) return ERR_NX_ILLEGAL_USE;
    // The codes cover only the entries that were sent, so the same filter is applied again. If the
    // second of three was held back, two codes arrive for the first and third, and the second
    // keeps its own mark. The list is complete before any code is set, since a new code could
    // change what Travels answers.
    std::vector<_NxExecutableReference*> sent;
    for (u32 i = 0; i < c->GetNum(); ++i) {
      if (Travels(c->GetExecElement(i))) sent.push_back(c->GetExecElement(i));
    }
    if (f.codes.size() != sent.size()) return ERR_NXC_PROTOCOL;
    for (size_t i = 0; i < sent.size(); ++i) sent[i]->SetErrCode(f.codes[i]);
    return 0;
  }
  int PutDataPCBufCollection(NxPCBufCollection* buffers, u16) override {
    fields_.push_back(Note(NxSTREAM_PCBUFS_READ));
    for (unsigned k = 0; k < buffers->GetCount(); ++k) {
      NxPersClassBuffer buffer(resource_, NxFLAT);
      // Records move from one collection to the other through this buffer; a slot that yields none
      // is passed over.
      if (buffers->Get_Del(k, buffer) == 0 && buffer.GetBufInfo() != nullptr) {
        (void)records_.Add(buffer);
      }
    }
    buffers->FastClear();  // every record was taken out
    return 0;
  }
  int GetDataPCBufCollection(NxPCBufCollection* buffers, u16) override {
    Field f;
    if (!Take(NxSTREAM_PCBUFS_READ, f)) return ERR_NX_ILLEGAL_USE;
    for (unsigned k = 0; k < records_.GetCount(); ++k) {
      NxPersClassBuffer buffer(resource_, NxFLAT);
      if (records_.Get_Del(k, buffer) == 0 && buffer.GetBufInfo() != nullptr) {
        (void)buffers->Add(buffer);
      }
    }
    records_.FastClear();
    return 0;
  }

  std::vector<std::string> written;

 private:
  Field Note(u16 kind) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", kind);
    written.emplace_back(text);
    Field f;
    f.kind = kind;
    return f;
  }
  // Looks at the front field only. On another kind the queue stays as it is, so a read out of
  // order fails without losing the field.
  bool Take(u16 kind, Field& f) {
    if (fields_.empty() || fields_.front().kind != kind) return false;
    f = fields_.front();
    fields_.pop_front();
    return true;
  }

  NxTransactionResource* resource_;
  std::deque<Field> fields_;
  NxPCBufCollection records_{4};
};

std::vector<int> CodesOf(_NxIndexedExecutableCollection* refs) {
  std::vector<int> codes;
  for (u32 i = 0; i < refs->GetNum(); ++i) codes.push_back(refs->GetExecElement(i)->GetErrCode());
  return codes;
}

std::unique_ptr<NxShellCollectionOperation> Made(u32 opCode, u16 flag,
                                                  _NxIndexedExecutableCollection* refs,
                                                  const NxString* pattern) {
  const NxErrorBehavior behaviour =
      (opCode & NxSHELLOP_ALL_OR_NOTHING) != 0 ? NxALL_OR_NOTHING : NxGO_ON;
  // The bit has already chosen the behaviour and must go before the comparisons, or an
  // all-or-nothing pre-load would match neither code.
  const u32 plain = opCode & ~NxSHELLOP_ALL_OR_NOTHING;
  if (plain == NxOP_PRELOAD) {
    return std::make_unique<NxShellPreLoadOperation>(behaviour, refs, nullptr, nullptr, pattern,
                                                     flag);
  }
  if (plain == NxOP_REFRESH) {
    return std::make_unique<NxShellRefreshOperation>(behaviour, refs, nullptr, nullptr);
  }
  // Any code but the first two ends up here, so callers must pass one of the three operations.
  return std::make_unique<NxShellFailoverRefreshOperation>(behaviour, refs, nullptr, nullptr,
                                                           flag);
}

NxPCBufCollection* BuffersOf(NxShellCollectionOperation* op) {
  if (auto* preload = dynamic_cast<NxShellPreLoadOperation*>(op)) return preload->buffers;
  // This cast is unchecked: op must be one of the two refresh operations from Made.
  return static_cast<NxShellGetOperation*>(op)->buffers;
}

}  // namespace

ShellFetchDriver::ShellFetchDriver(NxBase* base, NxAdmin* admin)
    : shell_(std::make_unique<NxLocalDatabaseShell>(base, admin)) {}

// Defined here because the header only declares NxLocalDatabaseShell, and unique_ptr needs the
// complete type to delete it.
ShellFetchDriver::~ShellFetchDriver() = default;

int ShellFetchDriver::GetObjectBuffer(_NxIndexedExecutableCollection* refs,
                                      const NxLockSpec* lock, const NxWatchSpec* watch,
                                      NxErrorBehavior behaviour, NxPCBufCollection* into,
                                      int mode) {
  return shell_->GetObjectBuffer(refs, lock, watch, behaviour, into,
                                 static_cast<NxGetObjectBufferMode>(mode));
}

int ShellFetchDriver::PreLoad(_NxIndexedExecutableCollection* refs, NxPCBufCollection* into,
                              const NxString* pattern, u16 force) {
  return shell_->PreLoad(refs, nullptr, nullptr, NxGO_ON, into, pattern, force);
}

int ShellFetchDriver::IndexMember(_NxIndexedExecutableCollection* refs, NxErrorBehavior behaviour,
                                  const NxString& member) {
  return shell_->IndexMember(refs, behaviour, member);
}

ServerRun ShellFetchDriver::ThroughServer(u32 opCode, u16 flag,
                                          _NxIndexedExecutableCollection* refs,
                                          NxTransactionResource* resource) {
  ServerRun run;
  NxString pattern;
  auto inProcess = Made(opCode, flag, refs, &pattern);
  run.inProcess = shell_->Execute(inProcess.get());
  run.inProcessCodes = CodesOf(refs);
  inProcess.reset();
  // Codes left from the first run would make Travels hold back the entries that failed, and the
  // request would differ.
  refs->ReInitReferences();

  // The client's side: its own pre-call, the round trip in place of the
  // work, then its post-call (the binding), as its shell runs them.
  auto client = Made(opCode, flag, refs, &pattern);
  const int pre = client->PreCall(shell_.get());
  // The post-call runs even if nothing is sent, so the operation must already carry the pre-call's
  // answer.
  client->preCallResult = pre;
  client->result = pre;
  if (pre >= 0) {
    MirrorAdapter request(resource);
    MirrorAdapter reply(resource);
    (void)client->StreamW(request, 0);
    run.request = request.written;
    NxLocalDatabaseShell second(shell_->base, shell_->admin);
    NxLocalServerAdminShell server;
    NxShellOperationFactory factory = NxFindShellOperationFactory(opCode);
    run.server = factory != nullptr ? factory(opCode, &server, &second, request, reply, nullptr)
                                    : ERR_NX_ILLEGAL_USE;
    // The reply is read even when the server answered an error, since the code of each element
    // comes with it.
    run.clientRead = client->StreamR(reply, 0);
    // A failed read outranks the server's answer. A plain 0 from the server gives way to the
    // pre-call's result, so a warning such as WRN_NX_APPLY from marked elements is not lost.
    client->result = run.clientRead < 0 ? run.clientRead : run.server;
    if (client->result == 0) client->result = pre;
    run.recordsBack = BuffersOf(client.get())->GetCount();
  }
  run.client = client->PostCall(shell_.get());
  run.clientCodes = CodesOf(refs);
  return run;
}

}  // namespace nxtest
