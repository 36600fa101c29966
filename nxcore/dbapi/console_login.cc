// The default login hook: a dialogue on the standard streams.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "inc/nxlogin.h"
#include "inc/nxroot.h"
#include "inc/tools/nxerrortext.h"

NxLogin::~NxLogin() = default;

namespace {

// The longest answer taken, line end excluded.
constexpr int kMaxAnswer = 126;

// One line of standard input without its line end; false at the end of
// the input.
bool ReadLine(std::string& line) {
  char buffer[kMaxAnswer + 1];
  if (std::fgets(buffer, sizeof buffer, stdin) == nullptr) return false;
  line.assign(buffer);
  const size_t end = line.find_first_of("\r\n");
  if (end != std::string::npos) {
    line.erase(end);
  } else {
    // The rest of an overlong line is no answer to the next prompt.
    int c;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
    }
  }
  return true;
}

// Switches echo off for its lifetime when standard input is a terminal.
class NoEcho {
 public:
  NoEcho() : active_(isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
    if (!active_) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    if (!active_) return;
    (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    std::fputc('\n', stderr);  // the user's line end was not echoed
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  termios saved_{};
  bool active_;
};

void Prompt(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

// Overwrites a buffer that held a password before it is freed.
void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

}  // namespace

int NxRoot::GetUserName(std::string& user, std::string& password, int error) {
  char text[NX_ERROR_TEXT_BUFFER];
  std::fputs(NxLoginError(text, nullptr, error, 0), stderr);
  std::fputc('\n', stderr);
  std::string name, secret, answer;
  Prompt("Karvelo Login : ");
  bool complete = ReadLine(name);
  Prompt("Password   : ");
  {
    NoEcho quiet;
    complete = ReadLine(secret) && complete;
  }
  Prompt("Ok / Cancel: ");
  complete = ReadLine(answer) && complete;
  // An input that ended early is no confirmation.
  if (!complete || (!answer.empty() && (answer[0] == 'c' || answer[0] == 'C'))) {
    Wipe(secret);
    return 2;
  }
  user = name;
  password = secret;
  Wipe(secret);
  return 1;
}

int NxRoot::CallLoginFunc(std::string& user, std::string& password, int error,
                          const NxBaseDesc* desc) {
  if (LoginObject != nullptr) return LoginObject->Callback(user, password, error, desc);
  if (UserNameFunction != nullptr) return UserNameFunction(user, password, error);
  return 2;
}
