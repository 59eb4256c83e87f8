// Preloaded into a program under test, sets the time of day an hour back for
// that program alone once the file named by CLOCK_SET_BACK_AFTER exists, as an
// operator or a time server setting the clock back would. Clocks that the time
// of day does not move (the monotonic ones) are left as they are.

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>

namespace {

constexpr time_t hour = 3600;

bool set_back() {
    const char* flag = std::getenv("CLOCK_SET_BACK_AFTER");
    struct stat status = {};
    return flag && ::stat(flag, &status) == 0;
}

template <typename Function> Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* time) noexcept {
    static const auto real = next<int (*)(clockid_t, timespec*)>("clock_gettime");
    const int result = real(clock, time);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) && set_back())
        time->tv_sec -= hour;
    return result;
}

extern "C" int gettimeofday(timeval* time, void* zone) noexcept {
    static const auto real = next<int (*)(timeval*, void*)>("gettimeofday");
    const int result = real(time, zone);
    if (result == 0 && set_back())
        time->tv_sec -= hour;
    return result;
}
