#include "SocketFile.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "transport/FolderChain.h"
#include "transport/Socket.h"

namespace corvane {

namespace {

constexpr mode_t kSocketMode = 0666;
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kPermissionBits = 0777;

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string errorText(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// Whoever can change a folder on the socket's path can put another file in the socket's place,
// so only a path that nobody but root and this process can change is used. The socket's folder,
// opened, when the path is fit; else nothing, with *problem saying why.
UniqueFd openSocketFolder(const std::string& path, std::string_view creatableFolder,
                          std::string* problem) {
    std::string folder = folderOf(path);
    struct stat info {};
    if (folder == creatableFolder && ::stat(folder.c_str(), &info) < 0 && errno == ENOENT) {
        mode_t previous = ::umask(~kFolderMode & kPermissionBits);
        int made = ::mkdir(folder.c_str(), kFolderMode);
        ::umask(previous);
        if (made < 0 && errno != EEXIST) {
            *problem = errorText("cannot create the socket folder " + folder, errno);
            return UniqueFd();
        }
    }
    ChainFault fault;
    UniqueFd opened = openTrustedFolder(path, ::geteuid(), &fault);
    if (!opened) {
        *problem = "socket folder " + fault.folder + fault.reason +
                   (fault.othersCouldChange
                        ? ", so other users could replace the socket; refusing to use it"
                        : "");
    }
    return opened;
}

// A socket already at path is taken over only when nobody answers at it: one left by a manager
// that died.
bool clearStaleSocket(const std::string& path, std::string* problem) {
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) != 0) {
        return true;
    }
    if (!S_ISSOCK(existing.st_mode)) {
        *problem = path + " exists and is not a socket";
        return false;
    }
    UniqueFd probe;
    int32_t status = connectToPath(path.c_str(), &probe);
    if (status == 0) {
        *problem = "another service manager is running at " + path;
        return false;
    }
    if (status != -ECONNREFUSED) {
        *problem = errorText("cannot probe " + path, -status);
        return false;
    }
    ::unlink(path.c_str());
    return true;
}

}  // namespace

std::optional<SocketFile> SocketFile::open(const std::string& path,
                                           std::string_view creatableFolder, std::string* problem) {
    sockaddr_un address;
    if (!fillAddress(path.c_str(), &address)) {
        *problem = "socket path is empty or too long: " + path;
        return std::nullopt;
    }
    UniqueFd folder = openSocketFolder(path, creatableFolder, problem);
    if (!folder || !clearStaleSocket(path, problem)) {
        return std::nullopt;
    }
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) {
        *problem = errorText("cannot create a socket", errno);
        return std::nullopt;
    }
    // The socket is born with its mode: changing it afterwards by path would follow whatever
    // stands at the path by then.
    mode_t previous = ::umask(~kSocketMode & kPermissionBits);
    int bound =
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ::umask(previous);
    if (bound < 0) {
        *problem = errorText("cannot bind " + path, errno);
        return std::nullopt;
    }
    struct stat created {};
    if (::lstat(path.c_str(), &created) < 0 || ::listen(listener.get(), SOMAXCONN) < 0) {
        *problem = errorText("cannot listen at " + path, errno);
        ::unlink(path.c_str());
        return std::nullopt;
    }
    return SocketFile(path, std::move(folder), std::move(listener), created.st_dev, created.st_ino);
}

SocketFile::SocketFile(std::string path, UniqueFd folder, UniqueFd listener, dev_t device,
                       ino_t inode)
    : path_(std::move(path)),
      folder_(std::move(folder)),
      listener_(std::move(listener)),
      device_(device),
      inode_(inode) {}

SocketFile::SocketFile(SocketFile&& other) noexcept
    : path_(std::move(other.path_)),
      folder_(std::move(other.folder_)),
      listener_(std::move(other.listener_)),
      device_(other.device_),
      inode_(other.inode_),
      owned_(std::exchange(other.owned_, false)) {}

SocketFile::~SocketFile() {
    if (owned_ && stillOurs()) {
        ::unlink(path_.c_str());
    }
}

bool SocketFile::stillOurs() const {
    struct stat current {};
    return ::lstat(path_.c_str(), &current) == 0 && current.st_ino == inode_ &&
           current.st_dev == device_;
}

}  // namespace corvane
