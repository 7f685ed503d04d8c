// SPDX-License-Identifier: MIT
// The operations' frame arena under AddressSanitizer: a frame's bytes are
// usable from its take to its release, and a use after that is reported,
// as a heap block's would be. Other builds have nothing to show here and
// report themselves skipped.
#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include <memory>

#include "yak/task.h"

namespace
{

using yakv2::FrameArena;

#if defined(YAKV2_FRAMES_POISONED)
void touch(void *p)
{
    static_cast<volatile unsigned char *>(p)[0] = 7;
}

TEST(FrameArena, ReleasedFramesArePoisonedForTheSanitizer)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto arena = std::make_unique<FrameArena>();
    void *outer = arena->take(200);
    void *inner = arena->take(64);
    ASSERT_NE(outer, nullptr);
    ASSERT_NE(inner, nullptr);
    memset(outer, 1, 200);
    memset(inner, 1, 64);

    FrameArena::give(inner);
    EXPECT_DEATH(touch(inner), "use-after-poison");
    // Taken again, the same bytes are a frame once more.
    void *again = arena->take(64);
    ASSERT_EQ(again, inner);
    memset(again, 2, 64);

    // Releasing a frame releases what lies above it too.
    FrameArena::give(outer);
    EXPECT_DEATH(touch(outer), "use-after-poison");
    EXPECT_DEATH(touch(again), "use-after-poison");
    // Bytes no frame ever held.
    EXPECT_DEATH(touch(static_cast<unsigned char *>(again) + 1024), "use-after-poison");
}
#endif

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
#if !defined(YAKV2_FRAMES_POISONED)
    fprintf(stderr, "SKIPPED: needs the AddressSanitizer build (YAKV2_SANITIZE=ON)\n");
    return 77;
#else
    return RUN_ALL_TESTS();
#endif
}
