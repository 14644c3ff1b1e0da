#pragma once
// Container storage and the handle tables (CapiContainers.cpp).
#include <algorithm>
#include <vector>

#include "stand-ins/cryptoapi/CapiObjects.h"

namespace korvel::capi {

ossl::PKeyPtr DecodePkcs8(const Bytes& der);
// The folder of a disk container: a hash of its name under the type's folder.
std::string ContainerFolder(DWORD type, const std::string& name);

// Memory-only containers; the caller holds TablesMutex() for the three below.
std::mutex& TablesMutex();
std::shared_ptr<Container> NewMemoryContainer(DWORD type, const std::string& name, bool named);
std::shared_ptr<Container> FindMemoryContainer(DWORD type, const std::string& name);
// Makes a named memory container unfindable; false when none was live.
bool ForgetMemoryContainer(DWORD type, const std::string& name);

enum class DiskOp { Open, Create, Delete };
enum class DiskResult { Ok, Missing, Exists, Failed };
DiskResult DiskContainer(DWORD type, const std::string& name, DiskOp op,
                         std::shared_ptr<Container>& out);
// Names of the containers of a type: live memory-only ones, then those on disk.
std::vector<std::string> ContainerNames(DWORD type);

HCRYPTPROV AddProvider(std::shared_ptr<Provider> p);
bool ReleaseProvider(HCRYPTPROV h);
bool AddRefProvider(HCRYPTPROV h);
HCRYPTKEY AddKey(std::shared_ptr<Key> k);
bool RemoveKey(HCRYPTKEY h);
HCRYPTHASH AddHash(std::shared_ptr<Hash> h);
bool RemoveHash(HCRYPTHASH h);

}  // namespace korvel::capi
