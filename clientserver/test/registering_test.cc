// The "Registering" request on the wire: a client of each protocol version
// asks the registration service of a served database for an id by name
// and gets the reply in its own width.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "clientserver/com_reg_mgr.h"
#include "clientserver/service_codes.h"
#include "clientserver/test/messaging_test_support.h"
#include "inc/nxbase.h"

namespace nxtest {
namespace {

// A named service.
class NamedService : public NxComReg {
 public:
  NamedService(NxBase* base, u16 kind, std::string name)
      : NxComReg(base, kind), name_(std::move(name)) {}
  int GetName1(NxString& name) override {
    name = NxString(name_.c_str());
    return 0;
  }

 private:
  std::string name_;
};

// A database handle in server mode with its registry.
class ServedHandle : public NxBase {
 public:
  NxCommMode GetCommMode() const override { return NxCM_SERVER; }
};

class Registering : public ::testing::Test {
 protected:
  Registering() {
    registry_ = std::make_unique<NxComRegMgr>(&base_);
    base_.SetNxCRMgr(registry_.get());
  }
  ~Registering() override { base_.SetNxCRMgr(nullptr); }
  void SetUp() override {
    ASSERT_EQ(pair_.rc, 0);
    pair_.server->SetBase(&base_);
  }
  // Sends the request as a client of version P would, raw, and answers
  // the reply's bytes behind the header and its return code.
  void Ask(int partner, u16 kind, const char* name, std::string& body, int& returnCode) {
    pair_.client->SetPartnersProtocol(partner);
    pair_.server->SetPartnersProtocol(partner);
    NxNixoComJob* job = nullptr;
    u32 id = 0;
    ASSERT_EQ(pair_.client->StartWriting(job, &id, 0, 0, 0), 0);
    job->Job()->SetService(NxSERVICE_REGISTRATION, NxREGISTRATION_SERVICE_ID, NxSC_REGISTERING);
    NxString text(name);
    ASSERT_EQ(job->PutData(&kind, NxU2B_T, 1), 0);
    ASSERT_EQ(job->PutData(&text, NxSTRING_T, 1), 0);
    if (partner < 0x608) {
      NxString second("dropped");
      ASSERT_EQ(job->PutData(&second, NxSTRING_T, 1), 0);
    }
    ASSERT_EQ(pair_.client->WriteMessage(job, 0, &id), 0);

    NxNixoComJob* request = nullptr;
    unsigned any = 0;
    ASSERT_EQ(pair_.server->ReadMessage(request, &any, 0), 0);
    NxComReg* service = nullptr;
    ASSERT_EQ(pair_.server->GetService(request->Job()->RegisteredObjectId(), service), 0);
    int error = 0;
    ASSERT_EQ(service->Serve(nullptr, request, error), 0);
    EXPECT_EQ(NxCommunication::Job(), nullptr);

    TestJob raw(id, 0);
    ASSERT_EQ(pair_.clientPipe->Receive(&raw, 1), 0);
    const std::string bytes = raw.Bytes();
    ASSERT_GE(bytes.size(), NxJOB_HEADER_LENGTH);
    body = bytes.substr(NxJOB_HEADER_LENGTH);
    const size_t at = partner >= 0x1100 ? 16 : 12;  // the 0xEAFC and 0xFACE forms
    returnCode = static_cast<i16>(static_cast<u8>(bytes[at]) | (static_cast<u8>(bytes[at + 1]) << 8));
  }

  ServedHandle base_;
  std::unique_ptr<NxComRegMgr> registry_;
  TransportRunning transport_;
  CommPair pair_;
};

TEST_F(Registering, TheReplyCarriesTheIdInThePartnersWidth) {
  NamedService target(&base_, 0x7000, "target");
  registry_->SetIdCounter(0x12344);
  ASSERT_EQ(target.Register(nullptr), 0);
  ASSERT_EQ(target.GetClRegId(), 0x12345u);
  const struct {
    int partner;
    const char* name;
    std::string body;
    int returnCode;
  } cases[] = {
      {0x1100, "target", std::string("\x45\x23\x01\x00\x00\x00\x00\x00", 8), 0},
      {0x10FF, "target", std::string("\x45\x23\x01\x00", 4), 0},
      {0x607, "target", std::string("\x45\x23\x01\x00", 4), 0},
      {0x1103, "absent", std::string(8, '\0'), ERR_NXC_NO_SERVICE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.partner << " " << c.name);
    std::string body;
    int returnCode = 1;
    Ask(c.partner, 0x7000, c.name, body, returnCode);
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(returnCode, c.returnCode);
  }
  (void)target.UnRegister();
}

// A request of another code is answered -2516: a client that sent it
// would wait out its time-out for an answer that never comes.
TEST_F(Registering, AnotherServiceCodeIsAnsweredThatTheServiceIsNotThere) {
  NxNixoComJob* job = nullptr;
  u32 id = 0;
  ASSERT_EQ(pair_.client->StartWriting(job, &id, 0, 0, 0), 0);
  job->Job()->SetService(NxSERVICE_REGISTRATION, NxREGISTRATION_SERVICE_ID, 0x2002);
  ASSERT_EQ(pair_.client->WriteMessage(job, 0, &id), 0);
  NxNixoComJob* request = nullptr;
  unsigned any = 0;
  ASSERT_EQ(pair_.server->ReadMessage(request, &any, 0), 0);
  int error = 0;
  EXPECT_EQ(registry_->GetRegistrationService()->Serve(nullptr, request, error), 0);
  EXPECT_EQ(error, ERR_NXC_NO_SERVICE);
  NxNixoComJob* reply = nullptr;
  ASSERT_EQ(pair_.client->ReadMessage(reply, &id, 0), 0);
  EXPECT_EQ(reply->Job()->ServiceCode(), 0x2002);
  EXPECT_EQ(pair_.client->EndReading(reply), ERR_NXC_NO_SERVICE);
}

TEST_F(Registering, AServerCommunicationWithoutRegistryIsDisconnected) {
  NxCommServer lone(&pair_.Types(), nullptr);
  NxComReg* service = nullptr;
  EXPECT_EQ(lone.GetService(1, service), ERR_NXC_DISCONNECT);
  NxString name("x");
  u64 id = 5;
  EXPECT_EQ(lone.GetServiceId(0x7000, name, id), ERR_NXC_DISCONNECT);
  EXPECT_EQ(id, 0u);
  ASSERT_EQ(pair_.server->GetService(1, service), 0);
  EXPECT_EQ(service, registry_->GetRegistrationService());
}

}  // namespace
}  // namespace nxtest
