// Whether a Windows test runs under Wine, which differs from Windows where the
// tests say so (no file ACLs; Schannel takes any server certificate when no
// CA file is given). False on every other system.
#pragma once

namespace fendrel::testing {

bool under_wine();

// Why a check of the system's certificate store is skipped under Wine.
inline constexpr const char* WINE_TRUSTS_ANY_CERTIFICATE =
    "Wine's Schannel accepts any server certificate when no CA file is given; "
    "Windows checks it against the system store";

}  // namespace fendrel::testing
