#pragma once
// The certificate-template extension of a request (1.3.6.1.4.1.311.21.7): a short template
// description "OID[(major[.minor])][;critical]" turned into the extension text the token
// library takes, "critical," + "DER:" + hexadecimal bytes. The DER comes from
// CryptEncodeObject of "crypt32.dll", bound once and kept.
#include <cstdint>
#include <string>

namespace korvel {

// Codes: 0 done, 5 the buffer is too small (Size tells the length), 81 an encoding failure
// without a system code, 102 a description that does not fit, 1 "crypt32.dll" or
// CryptEncodeObject cannot be had; else the system's last error code.
uint32_t EncodeExtension(void* Buffer, uint32_t& Size, const char* OID, const void* Value);
uint32_t EncodeTemplateExtension(const char* Description, bool& Critical, void* Buffer, uint32_t& Size);
bool TemplateExtensionText(const std::string& Description, std::string& Text);

}  // namespace korvel
