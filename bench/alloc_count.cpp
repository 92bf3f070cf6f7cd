// Preloaded into the program to count its heap allocations. The counts live in a file that the
// driver script maps too (named by PEEPHOLE_ALLOC_COUNTS), so it reads them while the program
// runs, without asking the program anything.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* ptr);
}

namespace {

struct Counts {
    std::atomic<unsigned long> allocations;
    std::atomic<unsigned long> frees;
    std::atomic<unsigned long> bytes;
};

// Allocations made before the file is mapped (by the loader and early constructors) land here
// and are carried over.
Counts early;
Counts* counts = &early;

void Count(size_t size)
{
    counts->allocations.fetch_add(1, std::memory_order_relaxed);
    counts->bytes.fetch_add(size, std::memory_order_relaxed);
}

__attribute__((constructor)) void MapCounts()
{
    const char* path = std::getenv("PEEPHOLE_ALLOC_COUNTS");
    if (!path) {
        return;
    }
    int fd = open(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, sizeof(Counts)) != 0) {
        return;
    }
    void* shared = mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (shared == MAP_FAILED) {
        return;
    }
    Counts* mapped = static_cast<Counts*>(shared);
    mapped->allocations.store(early.allocations.load());
    mapped->frees.store(early.frees.load());
    mapped->bytes.store(early.bytes.load());
    counts = mapped;
}

} // namespace

extern "C" {

void* malloc(size_t size)
{
    Count(size);
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    Count(count * size);
    return __libc_calloc(count, size);
}

void* realloc(void* ptr, size_t size)
{
    Count(size);
    return __libc_realloc(ptr, size);
}

void* memalign(size_t alignment, size_t size)
{
    Count(size);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    Count(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size)
{
    Count(size);
    void* ptr = __libc_memalign(alignment, size);
    if (!ptr) {
        return ENOMEM;
    }
    *out = ptr;
    return 0;
}

void free(void* ptr)
{
    if (ptr) {
        counts->frees.fetch_add(1, std::memory_order_relaxed);
    }
    __libc_free(ptr);
}
}
