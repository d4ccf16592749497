#include "shell/update_location/update_location.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <QString>

#include "framework/updater.hpp"

namespace app_lib::shell::self_update {

namespace {

std::string display(const std::string& bytes) {
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

int create_probe(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

}  // namespace

bool probe_folder(const std::string& folder, pid_t pid) {
  const std::string path = (std::filesystem::path(folder) / (".tolva-update-probe-" + std::to_string(pid))).string();
  int fd = create_probe(path);
  if (fd < 0 && errno == EEXIST) {
    // A leftover of an earlier process with the same id (or anything planted
    // under that name): unlink removes the name itself, never a link's target.
    if (::unlink(path.c_str()) == 0) fd = create_probe(path);
  }
  const bool ok = fd >= 0;
  if (ok) ::close(fd);
  ::unlink(path.c_str());
  return ok;
}

framework::Result<UpdateLocation> update_location_for(const std::string& executable, pid_t pid) {
  std::filesystem::path bundle(executable);
  for (int i = 0; i < 3; ++i) {
    if (!bundle.has_relative_path()) return framework::make_error("not running from an app bundle");
    bundle = bundle.parent_path();
  }
  UpdateLocation out;
  out.bundle = display(bundle.string());
  if (bundle.has_relative_path()) out.replaceable = probe_folder(bundle.parent_path().string(), pid);
  return out;
}

framework::Result<UpdateLocation> update_location() {
  std::string exe(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  if (n < 0) return framework::make_error(std::strerror(errno));
  if (static_cast<std::size_t>(n) >= exe.size()) return framework::make_error("executable path too long");
  exe.resize(static_cast<std::size_t>(n));
  auto out = update_location_for(exe, ::getpid());
  // Installed by scripts/install, the program runs from <root>/versions/<v>/app
  // and an update writes inside <root> (a new version folder and the swapped
  // `current` link), so that is the folder that must be writable.
  if (out) {
    if (auto root = framework::updater::install_root(exe)) out->replaceable = probe_folder(root->string(), ::getpid());
  }
  return out;
}

}  // namespace app_lib::shell::self_update
