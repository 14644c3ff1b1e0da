#pragma once
// What the tests through the crypto-provider object share.
#include <string>

namespace korvel::test {

// The units below the object model as korvelhost starts them, with no library variable set: the keyforge adapter
// is found in the library folder beside the program's folder. The CryptoAPI library keeps
// its containers under CapiHome.
void StartUnitsAsTheProgramDoes(const std::string& CapiHome);

}  // namespace korvel::test
