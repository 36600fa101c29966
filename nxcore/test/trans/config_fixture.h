// A fixture that installs a configuration of its own for one test; the
// settings the transactions read once per process are read again from it.
#ifndef NX_NXCORE_TEST_TRANS_CONFIG_FIXTURE_H_
#define NX_NXCORE_TEST_TRANS_CONFIG_FIXTURE_H_

#include <gtest/gtest.h>

#include "inc/nxconfig.h"
#include "nxcore/trans/txn_settings.h"

namespace nxtest {

class ConfiguredTest : public ::testing::Test {
 protected:
  ConfiguredTest() {
    previous_ = NxInstallDefaultConfig(&config_);
    nx_trans::ForgetOnceReadSettings();
  }
  ~ConfiguredTest() override {
    (void)NxInstallDefaultConfig(previous_);
    nx_trans::ForgetOnceReadSettings();
  }

  NxConfig config_;
  NxConfig* previous_ = nullptr;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_TRANS_CONFIG_FIXTURE_H_
