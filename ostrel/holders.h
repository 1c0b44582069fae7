#pragma once
// Holders that release a descriptor, a stream or a directory when they go out of scope. They
// all have one interface: get() the handle, valid() whether it holds one, reset() to close it
// (and take another), release() to give it up without closing it.
#include <cstdio>

#include <dirent.h>
#include <unistd.h>

template <typename Traits> class holder
{
  public:
    using handle = typename Traits::handle;

    explicit holder(handle h = Traits::none()) : h_(h) {}
    ~holder() { reset(); }
    holder(const holder &) = delete;
    holder &operator=(const holder &) = delete;

    handle get() const { return h_; }
    bool valid() const { return Traits::valid(h_); }
    void reset(handle h = Traits::none())
    {
        if (valid())
            Traits::close(h_);
        h_ = h;
    }
    handle release()
    {
        handle h = h_;
        h_ = Traits::none();
        return h;
    }

  private:
    handle h_;
};

struct fd_traits {
    using handle = int;
    static int none() { return -1; }
    static bool valid(int fd) { return fd >= 0; }
    static void close(int fd) { ::close(fd); }
};

struct file_traits {
    using handle = FILE *;
    static FILE *none() { return nullptr; }
    static bool valid(FILE *f) { return f != nullptr; }
    static void close(FILE *f) { std::fclose(f); }
};

struct dir_traits {
    using handle = DIR *;
    static DIR *none() { return nullptr; }
    static bool valid(DIR *d) { return d != nullptr; }
    static void close(DIR *d) { closedir(d); }
};

using fd_holder = holder<fd_traits>;
using file_holder = holder<file_traits>;
using dir_holder = holder<dir_traits>;
