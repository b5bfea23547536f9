#pragma once
// SDR_XLS_ASAN is 1 in builds with the address sanitizer, whose runtime reserves far more
// address space than the reader's limit and maps its shadow memory at fixed addresses.

#if defined(__SANITIZE_ADDRESS__)
#define SDR_XLS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SDR_XLS_ASAN 1
#endif
#endif
