// The manager's socket file: made with its mode at a path whose folders were all checked, and
// removed when the object goes, but only while the path still names this socket and not one
// that a successor put there.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "corvane/UniqueFd.h"

namespace corvane {

class SocketFile {
  public:
    // Listens at path, in place of a socket left there that nobody answers at. The socket's
    // folder is created when missing only if it is creatableFolder. Nothing, with *problem
    // saying why, when the path is unfit or taken.
    static std::optional<SocketFile> open(const std::string& path, std::string_view creatableFolder,
                                          std::string* problem);

    SocketFile(SocketFile&& other) noexcept;
    SocketFile& operator=(SocketFile&&) = delete;
    SocketFile(const SocketFile&) = delete;
    SocketFile& operator=(const SocketFile&) = delete;
    ~SocketFile();

    UniqueFd takeListener() { return std::move(listener_); }
    // The socket's folder, opened when it was checked, for the files kept beside the socket.
    int folder() const { return folder_.get(); }
    // Whether the path still names this socket.
    bool stillOurs() const;

  private:
    SocketFile(std::string path, UniqueFd folder, UniqueFd listener, dev_t device, ino_t inode);

    std::string path_;
    UniqueFd folder_;
    UniqueFd listener_;
    dev_t device_;
    ino_t inode_;
    bool owned_ = true;
};

}  // namespace corvane
