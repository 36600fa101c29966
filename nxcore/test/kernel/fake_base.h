// The least database handle the root needs: it connects, opens, registers
// itself with the root, counts its links and closes. Each fake records its
// destruction in a shared journal.
#ifndef NX_NXCORE_TEST_KERNEL_FAKE_BASE_H_
#define NX_NXCORE_TEST_KERNEL_FAKE_BASE_H_

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxroot.h"

namespace nxtest {

// What the next base to open gets; the makers read it.
struct FakeBaseScript {
  int connectResult = 0;
  int openResult = 0;
  // The physical name of a base is its open name unless set here.
  std::string physicalName;
  unsigned short usesFactory = 1;
  std::vector<std::string> destroyed;  // logical names, in order
  std::function<void()> atDisconnect;  // run by a base's disconnect, once
  std::function<void()> atOpen;        // run by an open once it is listed, once
  static FakeBaseScript& Get();
  // Guards `destroyed`: bases may go on two threads at once.
  static std::mutex& DestroyedMutex() {
    static std::mutex mutex;
    return mutex;
  }
};

template <class Handle>
class FakeOf : public Handle {
 public:
  template <class... Args>
  explicit FakeOf(Args... args) : Handle(args...), impl_(this) {}
  ~FakeOf() override {
    std::lock_guard<std::mutex> lock(FakeBaseScript::DestroyedMutex());
    FakeBaseScript::Get().destroyed.push_back(logical_.StrGet());
  }
  using Handle::Open;

  int Connect(const NxString& server) override {
    server_ = server;
    NxCommMode mode = NxCM_NONE;
    NxString type, logical, physical, host, service;
    (void)_NxBaseMapServerToPhysical(server, mode, type, logical, physical, host, service,
                                     impl_.serverString);
    if (FakeBaseScript::Get().connectResult < 0) return FakeBaseScript::Get().connectResult;
    state_ = NxCONNECTED;
    return 0;
  }
  int Open(const NxString& name, unsigned short, NxClassDict*, unsigned short) override {
    return DoOpen(name);
  }
  int Disconnect() override {
    if (std::function<void()> step = std::move(FakeBaseScript::Get().atDisconnect)) {
      FakeBaseScript::Get().atDisconnect = nullptr;
      step();
    }
    if (state_ == NxOPENED) (void)(*NxBase::NIXO())->RemoveBase(this);
    state_ = NxINITIALIZED;
    return 0;
  }
  NxBaseState GetState() const override { return state_; }
  int GetLinkCount() const override { return links_; }
  int IncrementLinkCount() override { return ++links_; }
  int DecrementLinkCount() override { return --links_; }
  const NxString& GetLogicalName() const override { return logical_; }
  const NxString& GetPhysicalName() const override { return physical_; }
  const NxString& GetDbName() const override { return physical_; }
  const NxString& GetServer() const override { return server_; }
  NxCommMode GetCommMode() const override { return NxCM_LOCAL; }
  NxBaseImpl* GetBaseImpl() const override { return const_cast<NxBaseImpl*>(&impl_); }

 protected:
  int DoOpen(const NxString& name) {
    logical_ = name;
    FakeBaseScript& script = FakeBaseScript::Get();
    physical_ = script.physicalName.empty() ? name : NxString(script.physicalName.c_str());
    if (script.openResult < 0) return script.openResult;
    state_ = NxOPENED;
    const int rc = (*NxBase::NIXO())->AddBase(this, impl_.item);
    // A real open goes on after it is listed (its descriptions, the login).
    if (std::function<void()> step = std::move(script.atOpen)) {
      script.atOpen = nullptr;
      step();
    }
    return rc;
  }

  NxBaseImpl impl_;
  NxBaseState state_ = NxINITIALIZED;
  int links_ = 1;  // as a new NxBase: its first link is the getter's
  NxString logical_, physical_, server_;
};

class FakeDict : public FakeOf<NxClassDict> {
 public:
  int Open(const NxString& name, unsigned short, NxMasterDict*, unsigned short) override {
    return DoOpen(name);
  }
  using FakeOf<NxClassDict>::Open;
  unsigned short UsesFactory() const override { return FakeBaseScript::Get().usesFactory; }
};

// A workspace that belongs to the parent it was made for: the fake bases
// hold no workspace records to check.
class FakeWorkspace : public FakeOf<NxWorkspace> {
 public:
  explicit FakeWorkspace(NxBase* parent) : FakeOf<NxWorkspace>(parent) {}
  unsigned short ParentIsValid(NxBase* parent) const override { return parent == GetParent(); }
};

// Installs the fake makers for a scope.
class FakeBases {
 public:
  FakeBases();
  ~FakeBases();
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_KERNEL_FAKE_BASE_H_
