#include <gtest/gtest.h>

#include "capture.h"
#include "yakv2/log.h"

TEST(Log, ErrorLineReachesSyslogAndStderr)
{
    yakv2_test::SyslogListener syslog;
    yakv2_test::StderrCapture err;
    log_error("Error: connect");
    ASSERT_TRUE(syslog.wait_for("Error: connect"));
    EXPECT_EQ(syslog.lines()[0].severity(), 3);
    EXPECT_NE(err.text().find("Error: connect\033[0m\n"), std::string::npos);
}
