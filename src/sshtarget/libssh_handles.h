#pragma once
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <memory>

namespace tesslin {

// Owners of libssh objects. A session frees the channels still attached to it, so
// a channel handle must be destroyed (or released) before its session's handle.

struct sshSessionFree {
  void operator()(ssh_session session) const { ssh_free(session); }
};
using sshSessionHandle = std::unique_ptr<ssh_session_struct, sshSessionFree>;

struct sshChannelFree {
  void operator()(ssh_channel channel) const { ssh_channel_free(channel); }
};
using sshChannelHandle = std::unique_ptr<ssh_channel_struct, sshChannelFree>;

struct sshKeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using sshKeyHandle = std::unique_ptr<ssh_key_struct, sshKeyFree>;

struct sshStringFree {
  void operator()(char* text) const { ssh_string_free_char(text); }
};
using sshCharHandle = std::unique_ptr<char, sshStringFree>;

// A poll event holding one session. The session is taken out again before the
// event is freed, so that ssh_free later finds the session's own poll context.
class sshEventHandle {
 public:
  sshEventHandle() = default;
  sshEventHandle(const sshEventHandle&) = delete;
  sshEventHandle& operator=(const sshEventHandle&) = delete;
  ~sshEventHandle() { reset(); }

  // Creates the event and adds `session`; false when libssh refuses.
  bool attach(ssh_session session) {
    reset();
    event_ = ssh_event_new();
    if (event_ == nullptr) return false;
    if (ssh_event_add_session(event_, session) != SSH_OK) {
      ssh_event_free(event_);
      event_ = nullptr;
      return false;
    }
    session_ = session;
    return true;
  }

  void reset() {
    if (event_ == nullptr) return;
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
    event_ = nullptr;
    session_ = nullptr;
  }

  ssh_event get() const { return event_; }

 private:
  ssh_event event_ = nullptr;
  ssh_session session_ = nullptr;
};

}  // namespace tesslin
