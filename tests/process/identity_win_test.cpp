// The identity of each .exe of the kit (the gateway and the QEMU link), read back from the
// built file the way Explorer and the loader read it: the version resource's fixed and
// string parts, and the application manifest; and the manifest at work: a non-ASCII
// argument reaches the gateway as UTF-8.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include "guest/process.h"

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

std::wstring widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());  // the paths and names here are ASCII
}

// One program of the kit: where it was built, its file name without .exe, the words its
// description must hold and the name of its assembly in the manifest.
struct program {
    const char* path;
    const char* exeName;
    const wchar_t* describes;
    const char* assembly;
};

const program programs[] = {
    {VESKAR_GATEWAY_BINARY, VESKAR_EXE_NAME, L"the network of emulated machines",
     "VESKAR.NetworkGateway"},
    {VESKAR_LINK_BINARY, VESKAR_LINK_EXE_NAME, L"QEMU guest", "VESKAR.QemuLink"},
};

// Each case shows the program's name, not its bytes.
void PrintTo(const program& p, std::ostream* out) {
    *out << p.exeName;
}

std::string programName(const ::testing::TestParamInfo<program>& info) {
    std::string name;
    for (const char* c = info.param.exeName; *c != 0; ++c) {
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    }
    return name;
}

class versionResource : public ::testing::TestWithParam<program> {
  protected:
    void SetUp() override {
        const std::wstring path = widen(GetParam().path);
        DWORD ignored = 0;
        const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
        ASSERT_NE(size, 0u) << "no version resource, error " << ::GetLastError();
        data.resize(size);
        ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, data.data()));
    }

    std::wstring text(const wchar_t* name) {
        std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        void* value = nullptr;
        UINT chars = 0;
        if (!::VerQueryValueW(data.data(), key.c_str(), &value, &chars) || chars == 0) {
            return L"(missing)";
        }
        return std::wstring(static_cast<const wchar_t*>(value));
    }

    std::vector<std::uint8_t> data;
};

TEST_P(versionResource, NamesTheProductFileAndVersion) {
    const std::wstring version = widen(VESKAR_VERSION);
    const std::wstring exe = widen(GetParam().exeName);
    EXPECT_EQ(text(L"ProductName"), L"VESKAR Network Gateway");
    EXPECT_EQ(text(L"ProductVersion"), version);
    EXPECT_EQ(text(L"FileVersion"), version);
    EXPECT_EQ(text(L"OriginalFilename"), exe + L".exe");
    EXPECT_EQ(text(L"InternalName"), exe);
    EXPECT_NE(text(L"FileDescription").find(L"VESKAR Network Gateway"), std::wstring::npos);
    EXPECT_NE(text(L"FileDescription").find(GetParam().describes), std::wstring::npos);

    void* value = nullptr;
    UINT size = 0;
    ASSERT_TRUE(::VerQueryValueW(data.data(), L"\\", &value, &size));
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

INSTANTIATE_TEST_SUITE_P(Kit, versionResource, ::testing::ValuesIn(programs), programName);

// The manifest as the loader finds it: resource type 24, ID 1, and the only one.
std::string manifestText(const char* path) {
    HMODULE module = ::LoadLibraryExW(widen(path).c_str(), nullptr,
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

class manifestTest : public ::testing::TestWithParam<program> {};

TEST_P(manifestTest, AsksForUtf8AsInvokerAndNamesTheSupportedWindows) {
    const std::string manifest = manifestText(GetParam().path);
    const std::string version = VESKAR_VERSION;
    const std::vector<std::string> wanted = {
        "<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">"
        "UTF-8</activeCodePage>",
        "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
        "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",  // Windows 10 and 11
        "<supportedOS Id=\"{1f676c76-80e1-4239-95bb-83d0f6d0da78}\"/>",  // Windows 8.1
        "version=\"" + version + ".0\"",
        "processorArchitecture=\"amd64\"",
        "name=\"" + std::string(GetParam().assembly) + "\"",
    };
    for (const auto& piece : wanted) {
        EXPECT_NE(manifest.find(piece), std::string::npos) << piece << "\nin:\n" << manifest;
    }
    EXPECT_EQ(manifest.find("(and other manifests)"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kit, manifestTest, ::testing::ValuesIn(programs), programName);

// This test program carries the same manifest, so the UTF-8 bytes below leave it as the
// characters they spell. Without the gateway's manifest its argv would be in the ANSI code
// page, and the echo of the bad value would come back as the code page's bytes.
TEST(Utf8Manifest, ArgumentsArriveAsUtf8) {
    const std::string value = "\u00fcber-\u00e9t\u00e9-\u2014";
    auto outcome = veskar::testguest::gatewayProcess::run({"--port", value});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')),
              "invalid value \"" + value + "\" for flag -port: parse error");
}

}  // namespace
