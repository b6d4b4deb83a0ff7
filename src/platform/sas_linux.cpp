#include <dlfcn.h>

#include "platform/sas.hpp"

namespace zentra::platform {
namespace {

// SendSAS(BOOL AsUser): BOOL is a 32-bit int.
using SendSasFunction = void (*)(int);
constexpr int kAsUser = 0;

std::string loader_error(const std::string& fallback) {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : fallback;
}

}  // namespace

std::expected<void, SasError> send_sas_from(const std::string& library) {
  // The handle is deliberately never closed: the library stays loaded for the
  // life of the process, as its users expect.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return std::unexpected(SasError(loader_error("cannot load " + library)));
  }
  void* symbol = dlsym(handle, kSasEntryPoint);
  if (symbol == nullptr) {
    return std::unexpected(SasError(std::string(kSasEntryPoint) + " not found in " + library));
  }
  reinterpret_cast<SendSasFunction>(symbol)(kAsUser);
  return {};
}

std::expected<void, SasError> send_sas() {
  return send_sas_from(kSasLibrary);
}

}  // namespace zentra::platform
