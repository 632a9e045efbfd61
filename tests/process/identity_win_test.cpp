// The .exe's identity, read back from the built file the way Explorer and the loader read
// it: the version resource's fixed and string parts, and the application manifest; and the
// manifest at work: a non-ASCII argument reaches the gateway as UTF-8.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include "guest/process.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::wstring widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());  // the paths and names here are ASCII
}

const std::wstring& gatewayPath() {
    static const std::wstring path = widen(VESKAR_GATEWAY_BINARY);
    return path;
}

class VersionResource : public ::testing::Test {
  protected:
    void SetUp() override {
        DWORD ignored = 0;
        const DWORD size = ::GetFileVersionInfoSizeW(gatewayPath().c_str(), &ignored);
        ASSERT_NE(size, 0u) << "no version resource, error " << ::GetLastError();
        data_.resize(size);
        ASSERT_TRUE(::GetFileVersionInfoW(gatewayPath().c_str(), 0, size, data_.data()));
    }

    std::wstring text(const wchar_t* name) {
        std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        void* value = nullptr;
        UINT chars = 0;
        if (!::VerQueryValueW(data_.data(), key.c_str(), &value, &chars) || chars == 0) {
            return L"(missing)";
        }
        return std::wstring(static_cast<const wchar_t*>(value));
    }

    std::vector<std::uint8_t> data_;
};

TEST_F(VersionResource, NamesTheProductFileAndVersion) {
    const std::wstring version = widen(VESKAR_VERSION);
    const std::wstring exe = widen(VESKAR_EXE_NAME);
    EXPECT_EQ(text(L"ProductName"), L"VESKAR Network Gateway");
    EXPECT_EQ(text(L"ProductVersion"), version);
    EXPECT_EQ(text(L"FileVersion"), version);
    EXPECT_EQ(text(L"OriginalFilename"), exe + L".exe");
    EXPECT_EQ(text(L"InternalName"), exe);
    EXPECT_NE(text(L"FileDescription").find(L"VESKAR Network Gateway"), std::wstring::npos);

    void* value = nullptr;
    UINT size = 0;
    ASSERT_TRUE(::VerQueryValueW(data_.data(), L"\\", &value, &size));
    ASSERT_GE(size, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    const DWORD high = (VESKAR_VERSION_MAJOR << 16) | VESKAR_VERSION_MINOR;
    const DWORD low = VESKAR_VERSION_PATCH << 16;
    EXPECT_EQ(fixed->dwFileVersionMS, high);
    EXPECT_EQ(fixed->dwFileVersionLS, low);
    EXPECT_EQ(fixed->dwProductVersionMS, high);
    EXPECT_EQ(fixed->dwProductVersionLS, low);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u) << "a debug or pre-release flag";
}

// The manifest as the loader finds it: resource type 24, ID 1, and the only one.
std::string manifestText() {
    HMODULE module = ::LoadLibraryExW(gatewayPath().c_str(), nullptr,
                                      LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) {
        return "(cannot load the .exe as data)";
    }
    std::string text = "(no manifest with ID 1)";
    if (HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
        HGLOBAL loaded = ::LoadResource(module, found);
        const char* bytes = static_cast<const char*>(::LockResource(loaded));
        text.assign(bytes, ::SizeofResource(module, found));
    }
    int others = 0;
    ::EnumResourceNamesW(
        module, MAKEINTRESOURCEW(24),
        [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR counter) -> BOOL {
            if (!IS_INTRESOURCE(name) || reinterpret_cast<ULONG_PTR>(name) != 1) {
                ++*reinterpret_cast<int*>(counter);
            }
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&others));
    ::FreeLibrary(module);
    if (others != 0) {
        text += "(and other manifests)";
    }
    return text;
}

TEST(Manifest, AsksForUtf8AsInvokerAndNamesTheSupportedWindows) {
    const std::string manifest = manifestText();
    const std::string version = VESKAR_VERSION;
    const std::vector<std::string> wanted = {
        "<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">"
        "UTF-8</activeCodePage>",
        "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
        "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",  // Windows 10 and 11
        "<supportedOS Id=\"{1f676c76-80e1-4239-95bb-83d0f6d0da78}\"/>",  // Windows 8.1
        "version=\"" + version + ".0\"",
        "processorArchitecture=\"amd64\"",
    };
    for (const auto& piece : wanted) {
        EXPECT_NE(manifest.find(piece), std::string::npos) << piece << "\nin:\n" << manifest;
    }
    EXPECT_EQ(manifest.find("(and other manifests)"), std::string::npos);
}

// This test program carries the same manifest, so the UTF-8 bytes below leave it as the
// characters they spell. Without the gateway's manifest its argv would be in the ANSI code
// page, and the echo of the bad value would come back as the code page's bytes.
TEST(Manifest, ArgumentsArriveAsUtf8) {
    const std::string value = "\u00fcber-\u00e9t\u00e9-\u2014";
    auto outcome = veskar::testguest::gatewayProcess::run({"--port", value});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')),
              "invalid value \"" + value + "\" for flag -port: parse error");
}

}  // namespace
