#pragma once
// Holders of what the daemon opens or is handed: a descriptor, a FILE*, a DIR*, memory of the
// platform (freed with cmsMem_free). Each closes or frees what it holds when it goes out of
// scope, on every return path; release() hands the resource back to the caller instead.
#include <cstdio>
#include <dirent.h>
#include <unistd.h>

extern "C" {
#include <cms.h>
}

namespace tarnel
{

// `Traits` names the handle type, the handle that holds nothing and the call that closes one.
template <typename Traits> class holder
{
  public:
    using handle = typename Traits::handle;

    holder() = default;
    explicit holder(handle h) : h_(h) {}
    ~holder() { reset(); }
    holder(const holder &) = delete;
    holder &operator=(const holder &) = delete;

    handle get() const { return h_; }
    explicit operator bool() const { return h_ != Traits::none(); }
    // Closes what is held now and holds `h` instead.
    void reset(handle h = Traits::none())
    {
        if (h_ != Traits::none())
            Traits::close(h_);
        h_ = h;
    }
    // Gives the resource up without closing it.
    handle release()
    {
        handle h = h_;
        h_ = Traits::none();
        return h;
    }
    // Where a call that hands the resource back through a pointer writes it.
    handle *out()
    {
        reset();
        return &h_;
    }

  private:
    handle h_ = Traits::none();
};

struct fd_traits {
    using handle = int;
    static int none() { return -1; }
    static void close(int fd) { ::close(fd); }
};

struct file_traits {
    using handle = FILE *;
    static FILE *none() { return nullptr; }
    static void close(FILE *f) { fclose(f); }
};

struct dir_traits {
    using handle = DIR *;
    static DIR *none() { return nullptr; }
    static void close(DIR *d) { closedir(d); }
};

template <typename T> struct platform_mem_traits {
    using handle = T *;
    static T *none() { return nullptr; }
    static void close(T *p) { cmsMem_free(p); }
};

using unique_fd = holder<fd_traits>;
using unique_file = holder<file_traits>;
using unique_dir = holder<dir_traits>;
template <typename T> using platform_mem = holder<platform_mem_traits<T>>;

} // namespace tarnel
