#include <gtest/gtest.h>

#include <dlfcn.h>

#include "pack_files.hpp"
#include "plugin/core/file_pack_loader.hpp"

namespace {

// Built by streamcask_append_pack from a linked library, as the plug-in is.
TEST(PackedLibrary, LoadsAndCarriesItsPack)
{
    void* handle = ::dlopen(TESSIV_PACKED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    using Answer = int (*)();
    const auto answer = reinterpret_cast<Answer>(::dlsym(handle, "streamcask_packed_library_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    ::dlclose(handle);

    StreamCask::FilePackLoader loader(TESSIV_PACKED_LIBRARY);
    ASSERT_EQ(loader.names(), (std::vector<std::string>{"gui1.svg", "LICENSE"}));
    EXPECT_EQ(loader.readFile("gui1.svg"), packtest::read_file(TESSIV_PACKED_FILE_0));
    EXPECT_EQ(loader.readFile("LICENSE"), packtest::read_file(TESSIV_PACKED_FILE_1));
    // The data area begins where the linked library ends.
    EXPECT_EQ(loader.offset(0), std::filesystem::file_size(TESSIV_UNPACKED_LIBRARY));
}

} // namespace
