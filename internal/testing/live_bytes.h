// The bytes this process holds, counted at operator new and delete
// (malloc_usable_size of each block). A test program that links the
// live_bytes object replaces the global operators for its whole process, so
// it reads what is still allocated whichever thread allocated it and whatever
// the allocator hands back to the system.
#ifndef CHK_INTERNAL_TESTING_LIVE_BYTES_H_
#define CHK_INTERNAL_TESTING_LIVE_BYTES_H_

namespace testing_util {

// Bytes allocated with operator new and not yet deleted, now.
long long LiveBytes();

}  // namespace testing_util

#endif  // CHK_INTERNAL_TESTING_LIVE_BYTES_H_
