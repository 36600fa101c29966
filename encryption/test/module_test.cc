// The encryption plug-in loaded by module name through the kernel's
// encryption factory, as a database or a connection reaches it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "encryption/socket_helpers.h"
#include "encryption/test/cipher_test_util.h"
#include "inc/internal/nxbks.h"
#include "inc/internal/nxblk.h"
#include "inc/internal/nxblkrec.h"
#include "inc/nxdllmgr.h"
#include "inc/tools/memfile.h"
#include "storage/blk_format.h"
#include "inc/nxencfactory.h"
#include "inc/nxenckey.h"
#include "inc/nxencryption.h"
#include "inc/nxerror.h"
#include "inc/nxconfig.h"
#include "inc/nxinit.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "inc/nxsecurity.h"
#include "inc/tools/nxhooks.h"
#include "storage/test/storage_test_util.h"
#include "transport/test/tls_test_files.h"

using enctest::Hex;
using enctest::Seq;
using enctest::VecBuffer;

namespace {

class EncryptionModuleTest : public ::testing::Test {
 protected:
  // Each test starts its own kernel on an empty configuration file, so the settings it sees are
  // those the test makes itself.
  void SetUp() override {
    NxParameterSet parameters;
    const std::string config = dir.File("test.cfg");
    FILE* f = std::fopen(config.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    (void)parameters.Append("ConfigFile", config, 1);
    // The expected result is 1, not 0, unlike the other calls of these tests, where 0 means
    // success.
    ASSERT_EQ(InitNIXO(NxTransactionByThread, parameters, 0), 1);
  }
  // Shuts down until the kernel pointer is null, however many starts are still open. A test that
  // has already shut the kernel down leaves nothing to do here. The directory is a member, so it
  // outlives the shutdown.
  void TearDown() override {
    while (pNIXO != nullptr) (void)DeinitNIXO();
  }
  NxTempDir dir;
};

TEST_F(EncryptionModuleTest, TheDefaultModuleMakesBothCiphers) {
  int rc = 1;
  NxEncryption* bf = NxEncryptionFactory::CreateEncryption(NxString(""), NxString("BF"), nullptr,
                                                           rc);
  ASSERT_NE(bf, nullptr) << rc;
  EXPECT_EQ(rc, 0);
  NxEncryption* x = NxEncryptionFactory::CreateEncryption(NxString("KarveloEncryption"),
                                                          NxString("XOR"), nullptr, rc);
  ASSERT_NE(x, nullptr) << rc;

  std::vector<u8> zero(8, 0);
  NxEncryptionKey key(zero.data(), 8);
  ASSERT_EQ(bf->SetKey(&key), 0);
  VecBuffer in(zero);
  // Starts with no storage. The cipher has to ask for capacity and then set the length, and the
  // bytes compared below are the ones within that length.
  VecBuffer outBuffer;
  NxEncryptionBufferInterface* out = &outBuffer;
  ASSERT_EQ(bf->Encrypt(&in, out, 0), 0);
  // One block of 8 bytes goes in and exactly 8 come out, shown as 16 hex digits: the cipher adds
  // no header and no padding.
  EXPECT_EQ(Hex(outBuffer.Bytes()), "4ef997456198dd78");

  // One module object, loaded once per use.
  NxLoadableModule* module = pNIXO->dllManager->GetLoadable("KV120Fen44x64");
  ASSERT_NE(module, nullptr);
  // The cast checks that the loaded module really offers the encryption factory interface, and not
  // just that something is registered under the name.
  EXPECT_NE(dynamic_cast<NxEncryptionFactoryModule*>(module), nullptr);
  // Two ciphers were made, under two module names, and both count on this one object. A second
  // registration would have split the count.
  EXPECT_EQ(module->GetLoadCount(), 2u);
  int managerRc = 1;
  NxEncryptionDescManager* manager = NxEncryptionFactory::CreateEncryptionDescManager(
      NxString(""), NxString(""), NxString("LOCAL"), NxString("db"), nullptr, managerRc);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(managerRc, 0);
  EXPECT_EQ(pNIXO->dllManager->GetLoadable("KV120Fen44x64"), module);

  // The objects' code lives in the module, so they must be destroyed before the kernel shuts down
  // and unloads it.
  manager->CallDestructor(nullptr);
  bf->CallDestructor(nullptr);
  x->CallDestructor(nullptr);
}

// First uses from several threads at once find, register and load the
// module in one step: one module object carries every load.
TEST_F(EncryptionModuleTest, RacingFirstUsesRegisterOneModule) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so each one writes its own slot and the vector doesn't move.
  // No lock is needed.
  std::vector<NxEncryption*> made(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value, because the loop changes t while the threads run.
    threads.emplace_back([&made, t] {
      int rc = 0;
      made[t] = NxEncryptionFactory::CreateEncryption(NxString(""), NxString("XOR"), nullptr, rc);
    });
  }
  // The joins make the threads' writes visible here. Before them neither the slots nor the load
  // count may be read.
  for (auto& t : threads) t.join();
  NxLoadableModule* module = pNIXO->dllManager->GetLoadable("KV120Fen44x64");
  ASSERT_NE(module, nullptr);
  // Eight uses must give a count of 8. A lower count means a lost load, or a second module object
  // that took some of them.
  EXPECT_EQ(module->GetLoadCount(), static_cast<u32>(kThreads));
  for (NxEncryption* e : made) {
    ASSERT_NE(e, nullptr);
    e->CallDestructor(nullptr);
  }
}

// A block file whose records go through the loaded plug-in's Blowfish: the
// stored bytes behind each record's header are the cipher's output, a
// reopened file reads them back, and a wrong key reads no plain text.
TEST_F(EncryptionModuleTest, ABlockFileStoresRecordsThroughTheLoadedCipher) {
  const std::vector<u8> keyBytes = Seq(16, 0x21);
  NxEncryptionKey key(keyBytes.data(), 16);
  // Makes a cipher and gives it a key. It returns a value, so it can't use the ASSERT macros,
  // which leave with a plain return. Callers must check the pointer themselves.
  auto cipher = [&](const NxEncryptionKey& k) {
    int rc = 0;
    NxEncryption* e = NxEncryptionFactory::CreateEncryption(NxString(""), NxString("BF"), nullptr,
                                                            rc);
    EXPECT_NE(e, nullptr);
    if (e != nullptr) {
      EXPECT_EQ(e->SetKey(&k), 0);
    }
    return e;
  };
  NxEncryption* bf = cipher(key);
  ASSERT_NE(bf, nullptr);
  const std::string name = dir.File("encrypted.dat");
  // The text is 62 bytes long, seven blocks of 8 and 6 bytes over, so the cipher's handling of a
  // short last block is tested too.
  const std::string data = "a record of plain text that must never reach the disk as it is";

  blkh_t* h = nullptr;
  BlkCreateParam* create = new BlkCreateParam();
  create->clusterSize = 1024;
  create->mode = MODE_RW;
  create->encryption = bf;
  // A second pointer to the same object, of the base type that BlkFreeParam works with.
  BlkParam* base = create;
  ASSERT_EQ(BlkGen(h, name.c_str(), create, nullptr), 0);
  // Releases the parameter object but not the cipher in it: bf is used again below and is released
  // by the test at its end.
  BlkFreeParam(nullptr, base);
  // A record begins with its header. Sizes and offsets handed to the block file include these r
  // bytes, so the text starts at r.
  const u32 r = BLK_RH_SIZE;
  MemFile record;
  record.SizeSet(static_cast<int>(r + data.size()));
  std::memcpy(record.GetPtr(static_cast<int>(r)), data.data(), data.size());
  u32 id = 0;
  ASSERT_GE(BlkMfNew(h, id, static_cast<u32>(r + data.size()), &record, 0, nullptr), 0);
  // Closed before the file is read as plain bytes below, so that nothing is still waiting in the
  // kernel's buffers.
  ASSERT_EQ(BlkClose(h), 0);

  // Encrypts the text alone, without the record header. Finding this output in the file shows that
  // the header isn't part of the cipher's input.
  VecBuffer plain(std::vector<u8>(data.begin(), data.end()));
  VecBuffer expected;
  NxEncryptionBufferInterface* out = &expected;
  ASSERT_EQ(bf->Encrypt(&plain, out, 0), 0);
  const std::vector<u8> cipherText = expected.Bytes();
  std::ifstream in(name, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  // Looks for the first 16 bytes, not the whole text, so that a file with only part of the record
  // in the clear is caught as well.
  EXPECT_EQ(file.find(data.substr(0, 16)), std::string::npos) << "plain text on disk";
  EXPECT_NE(file.find(std::string(cipherText.begin(), cipherText.end())), std::string::npos)
      << "the record's bytes are the cipher's output";

  // Opens the file with the given cipher and reads the one record. It returns a negative code on
  // failure and leaves text as it was. The cipher stays with the caller.
  auto readBack = [&](NxEncryption* e, std::string& text) {
    blkh_t* reopened = nullptr;
    BlkOpenParam* open = new BlkOpenParam();
    open->mode = MODE_RW;
    open->encryption = e;
    BlkParam* openBase = open;
    int rc = BlkOpen(reopened, name.c_str(), open, nullptr);
    // Freed before rc is looked at, so that the early return doesn't leak it.
    BlkFreeParam(nullptr, openBase);
    if (rc < 0) return rc;
    MemFile mf;
    u32 length = 0;
    rc = BlkMfRead(reopened, id, length, &mf, 0, nullptr, nullptr);
    // The length that was read includes the header, so the text has length - r bytes.
    if (rc >= 0) text.assign(reinterpret_cast<char*>(mf.GetPtr(static_cast<int>(r))), length - r);
    (void)BlkClose(reopened);
    return rc;
  };
  std::string text;
  ASSERT_GE(readBack(bf, text), 0);
  EXPECT_EQ(text, data);

  // Starts one higher than the right key, so the two keys differ by one in every byte.
  const std::vector<u8> wrongBytes = Seq(16, 0x22);
  NxEncryptionKey wrongKey(wrongBytes.data(), 16);
  NxEncryption* wrong = cipher(wrongKey);
  ASSERT_NE(wrong, nullptr);
  // Needed because a failed read doesn't touch text: the plain text of the good read would still
  // be there and the check below would fail wrongly.
  text.clear();
  (void)readBack(wrong, text);  // an error code or other bytes, never the plain text
  EXPECT_NE(text, data);
  wrong->CallDestructor(nullptr);
  bf->CallDestructor(nullptr);
}

TEST_F(EncryptionModuleTest, OtherModulesAndNamesThatAreNoModuleNames) {
  int rc = 0;
  // The storage library is a module, but has no encryption factory.
  EXPECT_EQ(NxEncryptionFactory::CreateEncryption(NxString("KV120Fsc44x64"), NxString("BF"),
                                                  nullptr, rc),
            nullptr);
  // Loading worked and the look-up of the factory failed, so this error differs from the one for a
  // module that can't be loaded. The module stays registered, as the next check shows.
  EXPECT_EQ(rc, ERR_NX_COULD_NOT_GET_ENTRY);
  EXPECT_NE(pNIXO->dllManager->GetLoadable("KV120Fsc44x64"), nullptr);

  // A module name may not carry a path or a file suffix. Such names are refused and leave no entry
  // behind in the module manager.
  for (const char* name : {"../x", "a/b", "lib.so"}) {
    rc = 0;
    EXPECT_EQ(NxEncryptionFactory::CreateEncryption(NxString(name), NxString("BF"), nullptr, rc),
              nullptr);
    EXPECT_EQ(rc, ERR_NX_COULD_NOT_LOAD_MODULE) << name;
    EXPECT_EQ(pNIXO->dllManager->GetLoadable(name), nullptr) << "nothing registered for " << name;
  }
  rc = 0;
  EXPECT_EQ(NxEncryptionFactory::CreateServerSecurity(NxString(""), NxString("COMM-TLS"), nullptr,
                                                      rc),
            nullptr);
  // The module was found and loaded; it is the type that it doesn't know. A caller can tell this
  // from a missing module by the code.
  EXPECT_EQ(rc, ERR_NX_NOT_IMPL);
}

// Counts the threads of this process: Linux keeps one directory for each under /proc/self/task.
// The result is -1 when that can't be opened.
int TaskCount() {
  int n = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* entry = readdir(tasks)) {
    // Skips the entries "." and "..", which are no threads.
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(tasks);
  return n;
}

// No name look-up of the module leaves the process: every one fails.
int NoAddress(const char*, const char*, const addrinfo*, addrinfo**) { return EAI_NONAME; }
// NoAddress hands out no list, so there is nothing to free.
void NoFree(addrinfo*) {}
int NoName(const sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int) {
  return EAI_NONAME;
}
// Lives as long as the process, since the module gets a pointer to it and may use it from its own
// thread.
const NxSocketResolver kNoResolver = {NoAddress, NoFree, NoName};

// RTLD_NOLOAD makes this a question and not a load: the answer is null unless the library is
// already in the process. A handle that does come back holds a reference and needs its dlclose, or
// the module would stay loaded.
void* LoadedModule() { return dlopen("libKV120Fen44x64.so", RTLD_NOW | RTLD_NOLOAD); }

// The key server runs in the module's code: unloading the module stops and
// joins it first, and the module really goes.
TEST_F(EncryptionModuleTest, TheKeyServerStopsWhenTheModuleIsUnloaded) {
  // A first thread makes the threads a sanitizer's run-time keeps for
  // itself, so that they count among those before.
  std::thread([] {}).join();
  // The baseline for the later counts, taken before the module is loaded and its thread exists.
  const int before = TaskCount();
  sectest::TlsFiles tls(dir.path());
  u16 freePort = 0;  // for the key server
  // Binding a socket finds a free port number. It is closed at once so that the key server can
  // bind the same port later.
  close(sectest::BoundLoopbackSocket(freePort));
  const std::string port = std::to_string(freePort);
  NxConfig* config = DefaultConfig();
  const std::string own[] = {"servers", "nxserver", ""};
  const std::string ownSsl[] = {"servers", "nxserver", "securities", "ssl", ""};
  const std::string peer[] = {"servers", "127.0.0.1", ""};
  const std::string peerSsl[] = {"servers", "127.0.0.1", "securities", "ssl", ""};
  ASSERT_EQ(config->Set("useSecurity", "ssl", own), 0);
  ASSERT_EQ(config->Set("port", port, ownSsl), 0);
  ASSERT_EQ(config->Set("certificateFile", tls.server.certificate, ownSsl), 0);
  ASSERT_EQ(config->Set("privateKeyFile", tls.server.privateKey, ownSsl), 0);
  ASSERT_EQ(config->Set("useSecurity", "ssl", peer), 0);
  ASSERT_EQ(config->Set("certificateAuthorityFile", tls.caFile, peerSsl), 0);

  int rc = 1;
  NxServerSecurity* server = NxEncryptionFactory::CreateServerSecurity(
      NxString(""), NxString("COMM-SSL-BF"), nullptr, rc);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(rc, 0);
  void* module = LoadedModule();
  ASSERT_NE(module, nullptr);
  // The setter is looked up by name in the loaded library, so the resolver is replaced in the
  // module's own copy of the code. This has to happen before the client makes its first
  // connection.
  auto setResolver = reinterpret_cast<const NxSocketResolver* (*)(const NxSocketResolver*)>(
      dlsym(module, "NxSetSocketResolver"));
  ASSERT_NE(setResolver, nullptr);
  (void)setResolver(&kNoResolver);
  dlclose(module);  // the kernel's own load keeps it
  // Creating the server security started the key server's thread, so the count must have grown by
  // now.
  EXPECT_GT(TaskCount(), before);

  NxParameterSet params;
  // The client must be given the port that the key server was configured with, as otherwise it
  // would try its default.
  ASSERT_EQ(params.Append("port", port, 0), 0);
  NxClientSecurity* client = NxEncryptionFactory::CreateClientSecurity(
      NxString(""), NxString("COMM-SSL-BF"), &params, rc);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(rc, 0);
  NxEncryptionKey info;
  // The key server may not listen yet.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    // Only a failed connection is tried again, as it may just mean that the server isn't ready.
    // Any other result ends the loop at once and is judged below.
    rc = client->GetSessionInfo(NxString("127.0.0.1"), &info);
  } while (rc == ERR_NX_SSL_CLIENT_CONNECTION && std::chrono::steady_clock::now() < end);
  ASSERT_EQ(rc, 0);
  // Hands the session information the client obtained to the server side, after which both can
  // derive the same cipher state.
  EXPECT_EQ(server->SetSessionInfo(&info), 0);
  const std::vector<u8> plain = Seq(40);
  VecBuffer in(plain);
  VecBuffer a;
  VecBuffer b;
  NxEncryptionBufferInterface* outA = &a;
  NxEncryptionBufferInterface* outB = &b;
  ASSERT_EQ(client->Encrypt(&in, outA, 0), 0);
  ASSERT_EQ(server->Encrypt(&in, outB, 0), 0);
  // Equal output for the same plain text shows that both sides work with the same key.
  EXPECT_EQ(a.Bytes(), b.Bytes());
  client->CallDestructor(nullptr);
  server->CallDestructor(nullptr);

  while (pNIXO != nullptr) (void)DeinitNIXO();
  // A null answer means that the last reference is gone. The handle taken earlier was closed, so
  // it can't be what keeps the module here.
  EXPECT_EQ(LoadedModule(), nullptr) << "the module is unloaded";
  // The thread's last steps run in the threads library after it left the
  // module; its system thread is gone soon after.
  const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (TaskCount() > before && std::chrono::steady_clock::now() < gone) {
    std::this_thread::yield();
  }
  // Not an exact match, because threads counted in the baseline may have ended in the meantime.
  EXPECT_LE(TaskCount(), before);
}

}  // namespace
