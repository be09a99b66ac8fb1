// The Windows side of the end-to-end tests (e2e_update.sh, e2e_installer.sh):
// the few things the tests must ask Windows itself, each a command of its own.
//
//   trust CA.pem            adds the certificate to the machine's Root store
//   chain SERVER.pem HOST   whether Windows trusts the certificate for HOST
//                           (chain to a trusted root, name, usage)
//   delete FILE             tries to delete FILE
//   rename FROM TO          tries to rename FROM to TO (TO must not exist)
//   hold FILE READY STOP    opens FILE sharing reading only, writes READY,
//                           and keeps it open until STOP exists
//   shortcut FILE.lnk       prints the shortcut's target, as the shell reads it
//   window TITLE SECONDS    waits for a visible top-level window whose title
//                           is TITLE, and prints its size
//
// Exit code 0: done (trusted, deleted, renamed); 1: Windows refused, with its
// reason printed; 2: the command could not be tried at all.
#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int DONE = 0;
constexpr int REFUSED = 1;
constexpr int BROKEN = 2;

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// Windows' own text for an error code, on one line.
std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n ? std::wstring(buffer, n) : L"";
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  char code_text[32];
  std::snprintf(code_text, sizeof code_text, "error 0x%08lx", static_cast<unsigned long>(code));
  return text.empty() ? std::string(code_text) : utf8(text) + " (" + code_text + ")";
}

// The DER bytes of the first certificate in a PEM (or DER) file.
std::vector<BYTE> read_certificate(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_ANY, nullptr,
                            &size, nullptr, nullptr))
    return {};
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_ANY,
                            der.data(), &size, nullptr, nullptr))
    return {};
  der.resize(size);
  return der;
}

std::string subject_of(PCCERT_CONTEXT cert) {
  wchar_t name[512];
  CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512);
  return utf8(name);
}

int trust(const std::wstring& pem) {
  const std::vector<BYTE> der = read_certificate(pem);
  if (der.empty()) {
    std::printf("no certificate in %s\n", utf8(pem).c_str());
    return BROKEN;
  }
  HCERTSTORE root =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (!root) {
    std::printf("cannot open the machine's Root store: %s\n", error_text(GetLastError()).c_str());
    return BROKEN;
  }
  PCCERT_CONTEXT added = nullptr;
  const BOOL ok = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(),
                                                   static_cast<DWORD>(der.size()),
                                                   CERT_STORE_ADD_REPLACE_EXISTING, &added);
  const DWORD error = GetLastError();
  if (ok) {
    std::printf("trusted: %s\n", subject_of(added).c_str());
    CertFreeCertificateContext(added);
  } else {
    std::printf("cannot add to the Root store: %s\n", error_text(error).c_str());
  }
  CertCloseStore(root, 0);
  return ok ? DONE : REFUSED;
}

int chain(const std::wstring& pem, const std::wstring& host) {
  const std::vector<BYTE> der = read_certificate(pem);
  PCCERT_CONTEXT cert = der.empty() ? nullptr
                                    : CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                                   static_cast<DWORD>(der.size()));
  if (!cert) {
    std::printf("no certificate in %s\n", utf8(pem).c_str());
    return BROKEN;
  }
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT found = nullptr;
  if (!CertGetCertificateChain(nullptr, cert, nullptr, nullptr, &para, 0, nullptr, &found)) {
    std::printf("no chain: %s\n", error_text(GetLastError()).c_str());
    CertFreeCertificateContext(cert);
    return BROKEN;
  }
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  std::wstring name = host;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  const BOOL ran = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, found, &policy, &status);
  // Windows' SSL policy refuses a chain with any of these faults; Wine's
  // passes one that ends at an unknown certificate authority, so the chain's
  // own status is looked at too.
  const DWORD chain_errors = found->TrustStatus.dwErrorStatus;
  const DWORD policy_error = ran ? status.dwError : GetLastError();
  std::printf(
      "chain of %lu certificate(s), status 0x%08lx; SSL policy: %s\n",
      static_cast<unsigned long>(found->rgpChain[0]->cElement),
      static_cast<unsigned long>(chain_errors),
      ran ? (policy_error == 0 ? "passed" : error_text(policy_error).c_str()) : "could not run");
  int result = REFUSED;
  if (!ran) {
    result = BROKEN;
  } else if (policy_error == 0 && chain_errors == CERT_TRUST_NO_ERROR) {
    std::printf("trusted for %s: %s\n", utf8(host).c_str(), subject_of(cert).c_str());
    result = DONE;
  } else if (policy_error == 0) {
    std::printf("not trusted for %s: %s\n", utf8(host).c_str(),
                (chain_errors & CERT_TRUST_IS_PARTIAL_CHAIN) ? "its issuer is not a trusted root"
                                                             : "the chain has faults");
  } else {
    std::printf("not trusted for %s: %s\n", utf8(host).c_str(), error_text(policy_error).c_str());
  }
  CertFreeCertificateChain(found);
  CertFreeCertificateContext(cert);
  return result;
}

int remove_file(const std::wstring& path) {
  if (DeleteFileW(path.c_str())) {
    std::printf("deleted %s\n", utf8(path).c_str());
    return DONE;
  }
  std::printf("cannot delete %s: %s\n", utf8(path).c_str(), error_text(GetLastError()).c_str());
  return REFUSED;
}

int rename_file(const std::wstring& from, const std::wstring& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), 0)) {
    std::printf("renamed %s to %s\n", utf8(from).c_str(), utf8(to).c_str());
    return DONE;
  }
  std::printf("cannot rename %s: %s\n", utf8(from).c_str(), error_text(GetLastError()).c_str());
  return REFUSED;
}

int hold(const std::wstring& path, const std::wstring& ready, const std::wstring& stop) {
  // As a program that reads the file and lets nobody write, delete or rename it meanwhile.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("cannot open %s: %s\n", utf8(path).c_str(), error_text(GetLastError()).c_str());
    return BROKEN;
  }
  std::ofstream(ready.c_str()) << "held\n";
  std::printf("holding %s\n", utf8(path).c_str());
  std::fflush(stdout);
  // Ten minutes at most: a test that died must not leave it behind for ever.
  for (int i = 0; i < 6000 && GetFileAttributesW(stop.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
    Sleep(100);
  CloseHandle(file);
  return DONE;
}

int shortcut(const std::wstring& path) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return BROKEN;
  IShellLinkW* link = nullptr;
  IPersistFile* file = nullptr;
  int result = BROKEN;
  wchar_t target[MAX_PATH] = {};
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&link))) &&
      SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    if (FAILED(file->Load(path.c_str(), STGM_READ))) {
      std::printf("cannot read the shortcut %s\n", utf8(path).c_str());
      result = REFUSED;
    } else if (SUCCEEDED(link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH))) {
      std::printf("%s\n", utf8(target).c_str());
      result = DONE;
    }
  }
  if (file) file->Release();
  if (link) link->Release();
  CoUninitialize();
  return result;
}

struct WindowSearch {
  const std::wstring* title;
  RECT found{};
  bool seen = false;
};

BOOL CALLBACK look_at(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<WindowSearch*>(data);
  wchar_t text[256] = {};
  GetWindowTextW(window, text, 256);
  if (IsWindowVisible(window) && *search->title == text) {
    GetWindowRect(window, &search->found);
    search->seen = true;
    return FALSE;
  }
  return TRUE;
}

int window(const std::wstring& title, const std::wstring& seconds) {
  WindowSearch search{&title};
  const long tenths = std::wcstol(seconds.c_str(), nullptr, 10) * 10;
  for (long i = 0; i <= tenths && !search.seen; ++i) {
    EnumWindows(look_at, reinterpret_cast<LPARAM>(&search));
    if (!search.seen) Sleep(100);
  }
  if (!search.seen) {
    std::printf("no visible window \"%s\"\n", utf8(title).c_str());
    return REFUSED;
  }
  std::printf("window \"%s\": %ldx%ld\n", utf8(title).c_str(),
              search.found.right - search.found.left, search.found.bottom - search.found.top);
  return DONE;
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return BROKEN;
  std::vector<std::wstring> args(argv + 1, argv + argc);
  LocalFree(argv);
  const std::wstring command = args.empty() ? L"" : args[0];
  int result = -1;
  if (command == L"trust" && args.size() == 2) result = trust(args[1]);
  if (command == L"chain" && args.size() == 3) result = chain(args[1], args[2]);
  if (command == L"delete" && args.size() == 2) result = remove_file(args[1]);
  if (command == L"rename" && args.size() == 3) result = rename_file(args[1], args[2]);
  if (command == L"hold" && args.size() == 4) result = hold(args[1], args[2], args[3]);
  if (command == L"shortcut" && args.size() == 2) result = shortcut(args[1]);
  if (command == L"window" && args.size() == 3) result = window(args[1], args[2]);
  if (result < 0) {
    std::fprintf(stderr,
                 "usage: trust CA.pem | chain SERVER.pem HOST | delete FILE | rename FROM TO | "
                 "hold FILE READY STOP | shortcut FILE.lnk | window TITLE SECONDS\n");
    return BROKEN;
  }
  std::fflush(stdout);
  return result;
}
