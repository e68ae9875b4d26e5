// The whole road of a mount beside its floor: sequential write and read of a
// large file, stat of many files, `ls -l` of them, 4 KiB creates, random 4 KiB
// reads and an untar, directly on a directory, through the kernel host serving
// an in-process passthrough volume of it (the floor), and through a file system
// mirroring it (passthrough_ll built against the installed library) mounted by
// the library's fskit backend: mount program, daemon, FSKit daemon, module,
// channel, socket and library. As root, after orvelfs-setup (run.sh).
//
// mount_road_bench --file-system PROGRAM [--mount-point /Volumes/NAME]
//                  [--size-mib N (1024)] [--files N (10000)] [--random-reads N (20000)]
//                  [--tarball FILE]
//
// Requests the file system receives per everyday operation through the road
// (requests.sh: passthrough_ll -d, names the kernel has not seen, the kernel's
// own GETATTR of the root left out), before and after the kernel host and the
// module stopped asking again what a reply had already told them (same
// machine, same script, one run each; the counts did not vary between runs):
//                          before                         after
//   stat of a name          1  LOOKUP                      1  LOOKUP
//   ls -l of 3 files       19  (6.3 per entry)            12  (4.0 per entry)
//   ls -l of 100 files    407  (4.1 per entry)           206  (2.1 per entry)
//     per entry              LOOKUP 2, FORGET 1, GETXATTR 1   LOOKUP 1, GETXATTR 1
//   stat after that ls -l   0                              0
//   create of 4 KiB         8  LOOKUP CREATE SETATTR      5  LOOKUP CREATE WRITE
//                              GETATTR GETXATTR WRITE        FLUSH RELEASE
//                              FLUSH RELEASE
//   mkdir                   4  LOOKUP MKDIR SETATTR       2  LOOKUP MKDIR
//                              GETATTR
//   open, read, close       4  LOOKUP OPEN READ RELEASE   4  the same
//   rm                      4  LOOKUP 2, UNLINK, FORGET   3  LOOKUP UNLINK FORGET
//   mv                      5  LOOKUP 4, RENAME           4  LOOKUP 3, RENAME
// (The count, with a file system answering after a delay, was 82
// requests for ls -l of 3 files and 5 for a stat; "before" is main as this
// work started, after others had already removed some.) What is left is what
// the answer needs: per listed entry the module's LOOKUP, which the kernel
// host's own lookup of the name then takes over while the file system says
// the name holds, and ls's own getxattr of the SELinux label, which the kernel
// passes on (a passthrough's files may carry one, so it is not answered
// without asking); per listing OPENDIR, READDIR until an empty one (a short
// reply does not mean the end), RELEASEDIR, and the directory's LOOKUP. A
// create no longer sends SETATTR when the owner, group and permissions the
// file system made are those asked for, nor GETATTR (the creation's reply
// holds for its validity), nor the GETXATTR of security.capability before its
// first write (a file the kernel host just made carries none, nor does one
// whose answer was "none", for as long as the kernel keeps its mode); mv's
// third LOOKUP is the host's of the destination name, which may name a file
// the kernel has not seen. Target: ls -l at most 3 per entry: met (2.1).
//
// Road/floor with those requests gone (run.sh --readers device, Release, 512
// MiB, 10000 files, 10000 random reads, under taskset -c 5-7, enable_uring
// left N), each run's road beside its floor; the road installed from the build
// before them and after, alternating (the floor the same binary in both), five
// runs each ("quiet": no loops of the run's own, but other
// engineers' builds and tests kept the load average at 10-25 throughout,
// written per run) and three beside one busy loop per core of 5-7
// (with-busy-loops.sh -n 3); medians, then each run:
//                  target  quiet before   quiet after    loaded before  loaded after
//   cold stat       >=45%     11%            26%            7%             11%
//   ls -l           >=20%     14%            22%           24%             55%
//   4 KiB creates   >=35%     37%            49%           57%             17%
//   untar           >=40%     43%            46%           43%            107%
//   seq. read    not lower    79%            74%           53%            143%
//   seq. write   not lower    70%            66%           42%             58%
//   random 4 KiB not lower    68%            43%           18%              6%
//   quiet, after  (load 18-21, 25-20, 21-23, 14-12, 11-15): stat 13 57 26 57
//     21, ls -l 33 20 23 22 22, creates 91 46 18 49 57, untar 46 64 13 55 24,
//     read 97 62 97 74 66, write 62 89 59 81 66, random 11 75 62 43 10
//   quiet, before (load 21-25, 20-21, 23-12, 12-11, 15-23): stat 8 11 63 67
//     6, ls -l 14 16 8 13 18, creates 37 37 28 50 39, untar 35 153 43 34 58,
//     read 84 81 69 56 79, write 67 70 72 51 72, random 16 71 68 164 24
//   loaded, after  (load 12, 13, 21): stat 3 11 19, ls -l 159 55 21, creates
//     13 34 17, untar 107 69 523, read 192 78 143, write 40 58 60, random 8 6 3
//   loaded, before (load 12, 12, 18): stat 2 269 7, ls -l 11 24 37, creates
//     57 30 61, untar 43 139 32, read 43 123 53, write 42 32 64, random 18 465 13
//   the road itself, medians, before -> after: quiet stat 7522 -> 8835/s,
//     ls -l 14740 -> 22923 entries/s; loaded stat 5889 -> 9671, ls -l 10582
//     -> 27863, creates 956 -> 1295 files/s.
// On this machine, loaded by others, the floor's own figures swung 5-8x from
// run to run (floor stat 11.2k-88.7k/s, creates 2.5k-10.3k/s quiet, the same
// binary in every run): a single ratio says little, and only the listing's
// gain (fewer requests per entry, looked up side by side) shows in every quiet
// run. Met in the quiet medians: ls -l, creates, untar. Not met: cold stat,
// which needs one request both before and after (the LOOKUP) and whose limit
// is the road's four wake-ups against the floor's two (below: ~35% on an
// idle machine, 26% here). Reads and writes: the medians moved within runs
// that overlap entirely (read 62-97% against 56-84%, write 59-89% against
// 51-72%, random 10-75% against 16-164%); nothing on their path changed but
// the capability GETXATTR before a write, which the kernel host now answers
// itself for files it made or already asked about.
//
// Real work through the road beside the disk (realwork.sh, road / disk,
// best of three, under taskset -c 5-7), the road installed from the build
// before those changes and after, one run each (load 23 as each began):
//                          before    after
//   untar                   56.8x    14.4x
//   git clone               42.4     24.5
//   git status               9.2     11.3
//   rsync -a /usr/include   41.1     27.5
//   find | wc              103.2     40.0
//   du -s                   82.9     35.4
//   ls -lR                  65.3     33.8
//   sqlite WAL, journal     6.7, 2.2  2.3, 1.3
//   rm -rf                  36.0     25.9
//   all of it               38.8x    24.1x
//
// Targets and what stops them on this design and machine (issue figures:
// floor/direct cold stat >= 15%, creates >= 15%, the floor's reads not lower):
// - The floor answers a cold stat with two wake-ups, the caller's request
//   handed to a reader and its answer handed back; on an idle core each costs
//   20-25 us here (halted cores are woken through the hypervisor) against a
//   direct stat of ~1.1 us, so /dev/fuse keeps 6-9% of direct (quiet medians
//   below; 14% only when other load keeps every core awake). Creates take
//   four round trips (LOOKUP, CREATE, SETATTR, RELEASE): 8-11%.
// - FUSE over io_uring (KernelRing: a queue per possible CPU, a thread pinned
//   to each, eight entries of 1 MiB + 4 KiB each) answers on the caller's core
//   with one submission per request and no cross-core wake-up. It meets the
//   creates target on the floor (18%, 2.1x /dev/fuse), brings stat to 10%
//   and untar to 3x, but reads stream at 82% of /dev/fuse (one reader 68%):
//   the kernel delivers every READ of a reader to the queue of the reader's
//   core, where one pinned thread serves them one after the other while the
//   reader itself needs that core to copy; handing large READs to unpinned
//   workers did not change it (three runs each, 842-1249 against 1018-1109
//   MiB/s). Beside one busy loop per core the pinned threads wait for their
//   own core instead of taking a free one: the road's untar took 6.6 times
//   as long as on /dev/fuse, its stat kept 82%. Through the whole road (a volume answering from
//   its socket thread, whose answers go back to the entry's own thread) the
//   rings gained nothing that held from run to run: stat 102%, creates 89%,
//   untar 164%, reads 82% of the road on /dev/fuse. So the rings stay off by
//   default: the kernel host uses them only where root has switched the fuse
//   module's enable_uring parameter on (nothing of orvelfs does), and the
//   floor targets for stat stay out of reach of this design on this machine;
//   the one for creates is met only with the rings.
// - What the kernel host asks of the kernel (fskit_kernel_bench, /dev/fuse,
//   256 MiB, 5000 files, three runs each, load 10-14 from other work):
//   READDIRPLUS (with READDIRPLUS_AUTO) lists `ls -l` at 78-132k entries/s,
//   plain READDIR and a LOOKUP per entry at 16-80k: kept; READDIRPLUS always
//   instead of AUTO: 90-139k, within the noise: AUTO kept (the kernel asks for
//   attributes only when a listing is followed by stats). Asynchronous reads:
//   without them 1090-1314 MiB/s, with them 816-2250 (18 of 21 runs above
//   1500): kept. PARALLEL_DIROPS: no
//   difference single-threaded; kept, since lookups of different names in one
//   directory need not wait for each other. Entry and attribute validity 1 s:
//   0 s brings `ls -l` to 9-41k entries/s, 10 s to ~145k (1.7x the 85k of
//   1 s), but a volume
//   may change behind the kernel's back (another process in the directory a
//   passthrough mirrors), and 1 s is as stale as the kernel host lets a name
//   or size be: kept at 1 s. The write-back cache: writes 1052-1285 against
//   910-979 MiB/s, creates no better (2.0-10.1k against 5.0-7.4k); not taken, as the kernel would then keep
//   sizes and modification times itself, append at the size it knows, and
//   report a failed write at a later flush instead of at write or close,
//   which changes what users see of a volume that may change behind it.
// - Real work (realwork.sh through the road, road / disk, best of three, one
//   run each at load 21-24 from other work): /dev/fuse readers 28.1x in all
//   (untar 25.7x, git clone 9.2x, git status 17.3x, rsync -a /usr/include in
//   32.2x, find | wc 98.7x, du -s 71.3x, ls -lR 136x, sqlite WAL 3.6x and
//   journal 2.2x, rm -rf 19.1x); rings 11.7x (20.7, 12.9, 11.5, 15.7, 40.4,
//   61.3, 103, 7.8, 3.9, 5.1). One run each on a machine others loaded: the
//   rings' lead here is not the road bench's (above), so it decides nothing.
// Figures of both readers, Release, 512 MiB, 10000 files, 10000 random
// reads, run.sh under taskset -c 5-7, medians of three runs; "quiet" means no
// busy loops of the run's own, but other engineers' builds and tests kept the
// load at 19-33 throughout; "loaded" adds with-busy-loops.sh -n 3; the
// ring/dev columns are medians of each run's own ratio:
//                     direct    floor-dev  floor-ring   road-dev   road-ring  ring/dev floor  ring/dev road
//   quiet
//   sequential write  4355 MiB/s  1148        983        637        584          86%            92%
//   sequential read   7391        1233        922       1293        986          82%            82%
//   stat            898729 /s    85221      92432      13186      13485         111%           102%
//   ls -l           608390       123624     111799      12073       8288          88%            82%
//   4 KiB creates    65513        6988      13156       1716       1526         205%            89%
//   random 4K read  841381       83483     107571      23779      25445         129%            89%
//   untar (s)          0.0         0.3        0.2        2.3        1.5         300%           164%
//   1 reader          5868        1719       1163       1457        880          68%            77%
//   8 readers         9263        1103       2272       1541       1726         147%           101%
//   loaded
//   sequential write  2791         584        634        587        317         109%            79%
//   sequential read   4399        1263        480        715        542          44%            71%
//   stat            450425       67164      46669       3350       3690          66%            82%
//   ls -l           413090       39129      39616       5436       4604         102%            92%
//   4 KiB creates    44139        3268      12889       1439       1818         394%           111%
//   random 4K read  550733       30708     101786      19033      27991         331%           144%
//   untar (s)          0.0         1.1        0.1        0.7        4.6         900%            15%
//   1 reader          8152        1414        277        482        544          22%           103%
//   8 readers         6944         668        592        952        761         104%            87%
//   floor/direct, quiet: stat 9% (dev) 10% (ring), creates 11% / 18%, reads
//   17% / 15%; loaded: stat 14% / 10%, creates 8% / 30%.
//
// What one request costs, counted by count.sh (perf stat --per-thread software
// events and sched:sched_wakeup, the kernel's fuse:fuse_request_send, strace
// -c, /proc for the workload's own CPU; no hardware counters here), Release,
// 2000 files / 512 MiB, cores 5-7:
//   cold stat = 1 LOOKUP: module 6.4 syscalls (readv 2, one EAGAIN; epoll_wait,
//     sendmsg, recv, writev, mprotect .35), 2.7 switches, 60 us of CPU (host
//     reader 30, socket reader 29); file system 7 (epoll_wait, poll, read 2,
//     openat, fstatat, sendmsg), 1.3 switches, 28 us.
//   1 MiB read = 1 READ: file system splice 2 (file -> pipe -> socket, pages
//     by reference; counted before the library copied a reply's file data
//     when the reply is made, so that the reply cannot change afterwards: a
//     read of the file and a copy more now), sendmsg 1, 59 us of CPU; module recv 2, straight into
//     FSKit's buffer, and writev 1 to the kernel: two copies, both made by the
//     kernel (with a channel buffer between them, three copies took the socket
//     reader 422 us per MiB); socket reader 207 us, pool 162 (a reply's
//     continuation goes there while the next reply already waits), host
//     readers 44; the reading process 234 (the kernel filling the mount's page
//     cache on its side).
//   8 readers at once, per MiB: socket reader 437 us, pool 228, host readers
//     62, file system 63, readers 508: 1.3 ms, nearly twice the 0.71 of one
//     reader, as eight streams' bytes no longer stay in the caches from one
//     copy to the next (before large replies that queue went through a pipe;
//     see "8 readers" below).
//   1 MiB write over a file the backing directory holds cached = 1 GETXATTR
//     + 1 WRITE: before every write the kernel asks for security.capability
//     (a FUSE mount keeps no xattrs), then the MiB goes as one WRITE on every
//     hop (max_write 1 MiB, max_pages 256). Module 12.3 syscalls (readv 4,
//     two EAGAIN; epoll_wait, sendmsg, recv, writev 2 each), host readers 2.9
//     switches and 622 us of CPU, socket reader 136 us; file system 18 (read
//     5, poll 3, epoll_wait 3, futex 2.9, sendmsg 2, getxattr, pwrite), 7.5
//     switches (a second worker, woken by the later parts of the MiB, waits
//     on the read lock), 442 us; the writing process 566 us. Copies of the
//     MiB: the writer's into the mount's page cache, the host's readv into a
//     pooled buffer that the volume gets as it is (the copy from there into
//     FSKit's data is gone: 11% of the host readers' CPU, on the floor too),
//     the socket's in and out, the file system's pwrite: five, the floor three.
//     Traced per MiB (fuse tracepoints): floor 857 us = GETXATTR 56, the
//     writer's copy 313, WRITE 415, 74 between; road 1451 = 180, 438, 754, 79.
// One cold stat traced along its path (perf record of sched_switch,
// sched_wakeup and raw_syscalls), ~150-170 us:
//   stat -> kernel -> host reader woken on another core        14 us
//   host reader: readv, FSKit bridge, item lock, channel, sendmsg  23 us
//   library worker woken                                      12 us
//   library: epoll_wait, poll, read 2, passthrough_ll's
//     openat + fstatat, reply, sendmsg                          58 us
//   socket reader: recv, reply into the item store, writev    35 us
//     (11 us without heap growth; see below)
//   caller woken, back in user space                          11 us
// Where it goes, against the ~90 us that 4 wake-ups of 16 us and 13.5 system
// calls of 1.35 us add up to:
// - A wake-up costs more than a ping-pong shows: the waker's own sendmsg or
//   writev takes 7-10 us when it wakes a thread on another, idle core (1-2 us
//   otherwise), and the wakee starts ~10 us later. Four of them: ~80-90 us.
// - Heap growth: the module's arena grows by a page every few new items
//   (mprotect .35 per stat), and each growth costs 34-44 us (the mprotect's
//   cross-core TLB flush, then faulting the fresh pages): ~11 us per stat.
// - User work: ~35 us per stat in the module (bridge, task, channel, item
//   store, replies) and ~20 us in the library and passthrough_ll.
// Tried and left out, measured: receiving in poll instead of a blocking recv
// lost 15-20% (the library's early wake of a reader blocked in recv keeps the
// module's core from idling just before the reply comes); one glibc arena
// with a 4 MiB top pad (M_ARENA_MAX 1) showed no gain beside its noise.
// Kept: a large reply's continuation goes to the pool only while more of the
// stream waits (five runs each, load 4-6: 8 readers 2013 against 1581 MiB/s,
// one reader 1242 against 1140, a 512 MiB read 1829 against 1912: noise).
//
// Limits of this machine and this design, with their numbers:
// - A system call costs 1.3-1.4 us and a wake-up of a thread on an idle core
//   20-25 us end to end (paravirtualised, no cpuidle driver: an idle core
//   halts and is woken through the hypervisor).
// - Cold stat: the floor answers with 2 wake-ups (41 us); the road relays
//   through a second process and cannot take fewer than 4, so it answers in
//   ~116 us (35% of the floor); 40% needs 102 us, of which the 4 wake-ups take
//   ~85, leaving ~17 us for the module's and library's work on the path,
//   which takes ~60.
// - Floor/direct: the floor's own 2 wake-ups keep its stat at ~7% of a direct
//   one (2.7 us), not 25%; its reads at ~20% of the directory's (20 GB/s is
//   one copy from the page cache; the floor copies each MiB twice and makes a
//   round trip through /dev/fuse for it), not 40%.
// - ls -l and creates pay the same per message, with more messages: the
//   module fetches each listed entry's attributes with a LOOKUP (side by
//   side, up to 64 at once, while the file system lets the entries be kept),
//   whose answer the kernel host's lookup of the name then takes (1 message
//   per entry, 3 before); a 4 KiB create takes LOOKUP, CREATE, WRITE, FLUSH
//   and RELEASE, each a round trip.
// - 8 readers: every reply of a volume comes through its one socket and one
//   receiving thread (the design's one stream socket per volume). That thread
//   used to copy each MiB out of the socket itself, ~220-300 us per MiB with
//   eight streams (each read in flight has its own 1 MiB buffer, so the copy
//   writes to memory no cache holds), which bounded the road at ~3-4 GB/s
//   whatever the cores. Now, when more than a large reply's body waits in the
//   socket, the reader moves the body into a pipe by reference (splice) and a
//   pool thread copies it into the read's buffer and passes it on; a lone
//   reply is still received straight into its buffer (a hand-off would only
//   add a wake-up). The copies per MiB stay two in the module (into FSKit's
//   buffer, then to the kernel) but run side by side. Counted with eight
//   readers (count.sh, Release, 8 cores, load 15-22 from other work on the
//   machine; the kernel host on its rings before, on /dev/fuse after):
//   socket reader 308 -> 92 us of CPU per MiB, 0.83 -> 0.38 switches, 1.32 ->
//   0.46 wake-ups; 0.79 splices and pipe reads per MiB (the rest received
//   directly). Eight readers of 128 MiB beside one, old and new build
//   alternating, kernel host on its rings, medians:
//                          socket reader  module    one       eight    eight/one
//     4 runs, load 18-22    228 -> 95      772 -> 678 us/MiB  1170 -> 1145  2494 -> 2782 MiB/s
//     3 runs beside 8 busy loops, load 14-17
//                           244 -> 106     693 -> 642         703 -> 624    1276 -> 1454   1.8 -> 2.4x
//   and run.sh (512 MiB, three runs each, load 11-15): one 1030 -> 1075,
//   eight 2686 -> 3249 MiB/s, 2.7 -> 2.8x. What bounds eight readers now is
//   CPU: the module ~0.7 ms, the file system ~0.06 ms and the reading
//   processes ~0.5 ms per MiB, ~1.3 ms in all, so 8 free cores would carry at
//   most ~6 GB/s through the road; on this shared machine (load 11-30 from
//   other builds and tests) eight readers kept 1.9-3.8x one reader.
// - Writes: the floor's swing between quiet runs (386-1544 MiB/s) was this
//   virtual machine's memory, not the disk: its balloon reports free memory
//   to the hypervisor ~2 s after it is freed, and the first touch of such a
//   page faults on the host. dd of 512 MiB into a new file of the backing
//   disk: 4.6-6.0 GB/s right after 512 MiB of cache was freed, 0.2-1.1 GB/s
//   5 s later, 6.9-7.1 GB/s over cached pages (92% of it the copy into the
//   page cache). So "sequential write" is the second write of the same file,
//   in place, on the mount that wrote it, after syncfs of the backing file
//   system: the road's requests and copies and the page-cache work, no disk
//   (512 MiB stays under the dirty thresholds: nothing is flushed meanwhile)
//   and no fresh memory for the file. "first write" is the new file, as
//   before, and still swings with that memory (floor 312-1012 MiB/s below).
// - Write limit: the relay adds two wake-ups to each of the two requests and
//   two copies of the MiB (into the socket's buffers and out), ~590 us per
//   MiB of the road's 1451, which holds the road near 60% of the floor
//   (median 65%, runs 60-88%). The socket's buffers are fresh pages for
//   every message: at load 20 the copy into them was 62% of the module's
//   samples against 6% for the readv of the same MiB into a pooled buffer,
//   and the rewrite still varies (floor 790-1350 MiB/s quiet). Sending the
//   pooled buffer by reference (vmsplice, then splice into the socket) would
//   take that copy away, but its bytes must then stay untouched until the
//   file system has read them, which the channel cannot promise for a
//   request given up early. Old against new code, three alternating quiet
//   runs each: road 634, 706, 233 against 649, 819, 819 MiB/s; floor 1013,
//   1315, 398 against 900, 1349, 1035.
// - Loaded (one busy loop per core, each in a session of its own, at the
//   same priority): every hand-off waits for a core held by a loop, and how
//   long is the scheduler's choice. Measured with a ping-pong of two threads
//   on two busy cores: 190 us per round trip against 20 quiet; per wake-up
//   the delay's median is 22 us, but 1.7% of wake-ups wait out the loop's
//   time slice (~3.3 ms at HZ 250), and those make 77% of the delay. With
//   the loops in the waiting threads' own session (one autogroup) the same
//   ping-pong takes 7 us. delays.sh (perf sched) counts it per cold stat:
//   quiet, the four threads along a stat (host reader, library worker,
//   socket reader, the caller) stand runnable without a core 43-47 us in
//   all and run 133-136 us; loaded, runnable 459, 598 and 2081 us in three
//   runs (136-164 us with the loops in the caller's session), and in each
//   run the wait falls on different threads (the caller 1767 us in one, the
//   module's two 559 us in another): which thread's group the scheduler
//   weighs low on its core. A create wakes the caller six times: loaded,
//   10000 creates in a row left it runnable 1384 us per create, against 62
//   us quiet. A request that hands off four times can keep half its quiet
//   rate only while its waits stay near its own quiet time (~110 us for a
//   stat); the floor's two hand-offs kept 16% of its stat, the directory
//   itself, with none, 40-50% of everything (its share of the core). The
//   target (>= 50% of quiet) is met for reads; for writes it is at the edge;
//   for stat and listings it is met in some runs and not in others; for
//   creates and untar (most hand-offs per operation) it is out of reach.
//
// Earlier figures (/dev/fuse only), Release, 512 MiB, 10000 files, 10000 random reads, everything run
// by run.sh under taskset -c 5-7 (services, module, file system, benchmark)
// with the rest of the machine idle (load 2.4-4.3 from the runs themselves);
// medians of three quiet runs, each road beside its floor and direct in the
// same run (road/floor per run in brackets):
//                     direct        floor          road       road/floor  floor/direct
//   sequential write 10454 MiB/s     967 MiB/s      706 MiB/s    73% (83 63 58)    9%
//   first write       6843 MiB/s     340 MiB/s      301 MiB/s    88% (88 97 57)    5%
//   sequential read  24647 MiB/s    2301 MiB/s     2239 MiB/s    97% (90 109 89)   9%
//   stat            402191 /s      24261 /s        8890 /s       37% (31 40 29)    6%
//   ls -l           404267 /s      65419 /s        6859 /s       10% (10 14 12)   16%
//   4 KiB creates    56542 /s       4594 /s        1000 /s       22% (22 25 21)    8%
//   random 4K read  446996 /s      31658 /s       11521 /s       36% (36 46 43)    7%
//   untar              0.0 s         0.6 s          1.9 s        32% (32 32 31)
//   8 readers / 1      1.0-1.2x      2.2-3.2x       1.2-1.6x  (one 1589, eight 2324 MiB/s)
// On cores 0-7 (run.sh under taskset -c 0-7, one run, an earlier build): 8
// readers / 1 direct 1.5x, floor 2.0x, road 1.4x.
// Loaded (with-busy-loops.sh -n 3: one busy loop per core of 5-7, each in a
// session of its own), five runs alternating with the quiet ones, same
// build; the road's median, and what each run kept of the quiet road:
//   sequential write   336 MiB/s   48% (80 95 31 48 47)   floor kept 134%, direct 49%
//   first write        145 MiB/s   48% (48 50 74 47 48)   floor  95%, direct 44%
//   sequential read   1218 MiB/s   54% (55 54 54 49 39)   floor  53%, direct 47%
//   stat              3783 /s      43% (62 54 8 7 43)     floor  16%, direct 50%
//   ls -l             2893 /s      42% (49 34 30 42 43)   floor  38%, direct 44%
//   4 KiB creates      104 /s      10% (7 7 10 17 13)     floor  75%, direct 40%
//   random 4K read    7347 /s      64% (46 64 59 65 65)   floor  14%, direct 47%
//   untar             30.5 s        6% (6 25 6 6 30)      floor  32%
//   one reader         926 MiB/s   58% (40 68 35 58 70)   floor  35%, direct 52%
//   eight readers     1084 MiB/s   47% (45 50 35 47 56)   floor  25%, direct 25%
// Earlier builds gave loaded stat 8% and 30%, reads 15% and 92%: single
// loaded runs say little.
#include "FileWorkload.h"
#include "PassthroughVolume.h"

#include "diskarbitration/Disk.h"
#include "fskit/kernel/KernelHost.h"

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using bench::check;

// Seconds each workload took on one of the three.
struct Times {
  double firstWrite = 0; // a new file
  double write = 0;      // the same file again, in place
  double read = 0;
  double stat = 0;
  double list = 0;
  double creates = 0;
  double randomReads = 0;
  double untar = 0;
  double oneReader = 0;    // one file of readerSize alone
  double eightReaders = 0; // eight of them at once
};

struct Workload {
  std::size_t size = 0;
  int files = 0;
  int randomReads = 0;
  std::string tarball;
  std::size_t readerSize = 0;
};

constexpr int kReaders = 8;

// A file system process mounted through the road; unmounting ends it.
class RoadMount {
public:
  RoadMount(const std::string& program, const std::string& source, const std::string& mountPoint)
      : mountPoint_(mountPoint) {
    std::vector<std::string> arguments = {program, "-f", "-o", "backend=fskit", "-o", "source=" + source, mountPoint};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    check(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0, "spawn the file system");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!diskarbitration::Disk::fromVolumePath(mountPoint_)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        std::fprintf(stderr, "the file system ended before %s was mounted\n", mountPoint_.c_str());
        std::exit(1);
      }
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "%s was not mounted within a minute\n", mountPoint_.c_str());
        ::kill(pid_, SIGTERM);
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  RoadMount(const RoadMount&) = delete;
  RoadMount& operator=(const RoadMount&) = delete;
  ~RoadMount() {
    check(::umount2(mountPoint_.c_str(), 0) == 0, "unmount the road");
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

private:
  std::string mountPoint_;
  pid_t pid_ = -1;
};

// A directory served by the kernel host, as the module serves its volume, on
// the reader asked for.
class FloorMount {
public:
  FloorMount(const std::string& source, const std::string& mountPoint, bool ring)
      : host_(fskit::kernel::KernelHost::mount(std::make_shared<fskit::testing::PassthroughVolume>(source), mountPoint,
                                               options(ring))) {}
  FloorMount(const FloorMount&) = delete;
  FloorMount& operator=(const FloorMount&) = delete;
  ~FloorMount() {
    host_->unmount();
    host_->wait();
  }

private:
  static fskit::kernel::KernelHostOptions options(bool ring) {
    fskit::kernel::KernelHostOptions options;
    options.ioUring = ring;
    return options;
  }
  std::unique_ptr<fskit::kernel::KernelHost> host_;
};

// The fuse module's switch for FUSE over io_uring: the kernel host (in the
// floor and in the road's module alike) serves through the rings only while
// it is on when a volume is mounted.
constexpr const char* uringParameter = "/sys/module/fuse/parameters/enable_uring";

std::string uringSwitch() {
  std::ifstream file(uringParameter);
  std::string value;
  std::getline(file, value);
  return value;
}

void setUringSwitch(const std::string& value) {
  std::ofstream file(uringParameter);
  file << value;
  file.flush();
  check(static_cast<bool>(file), "set enable_uring");
}

// The lock the tests that switch enable_uring hold while they do.
constexpr const char* uringLock = "/tmp/orvelfs-test-enable-uring.lock";

// Holds the switch for the bench from its first change to restore(): takes the tests'
// lock first, so that neither changes it under the other, and remembers the value
// found then.
class UringSwitchHold {
public:
  UringSwitchHold() = default;
  UringSwitchHold(const UringSwitchHold&) = delete;
  UringSwitchHold& operator=(const UringSwitchHold&) = delete;
  ~UringSwitchHold() {
    restore();
    if (lock_ >= 0) ::close(lock_);
  }

  void set(const std::string& wanted) {
    std::string now = uringSwitch();
    if (now.empty() || now == wanted) return;
    if (lock_ < 0) {
      lock_ = ::open(uringLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      check(lock_ >= 0, "open the enable_uring lock");
      check(::flock(lock_, LOCK_EX) == 0, "lock enable_uring");
      found_ = uringSwitch();
      if (found_ == wanted) return;
    }
    setUringSwitch(wanted);
    changed_ = true;
  }

  void restore() {
    if (changed_ && uringSwitch() != found_) setUringSwitch(found_);
    changed_ = false;
  }

private:
  int lock_ = -1;
  std::string found_;
  bool changed_ = false;
};

// Writes a file, then the same file again in place, and many small ones of its
// own and unpacks the tarball, then, each on a fresh mount (nothing cached on
// the mount's side), reads the file written directly and stats the many
// files, lists them long, and reads the large file at random places.
// `directory` is where the files are seen, `name` what this mount calls its
// own files, `backing` the directory behind them, flushed before each write.
template <class Mount>
Times measure(const std::function<std::unique_ptr<Mount>()>& mount, const std::string& directory,
              const std::string& name, const std::string& backing, const Workload& work) {
  Times times;
  {
    auto mounted = mount();
    std::string file = directory + "/" + name + ".bin";
    bench::syncFileSystem(backing);
    times.firstWrite = bench::seconds([&] { bench::writeFile(file, work.size); });
    bench::syncFileSystem(backing);
    times.write = bench::seconds([&] { bench::rewriteFile(file, work.size); });
    times.creates = bench::seconds([&] { bench::createFiles(directory + "/" + name + "-small", work.files, 4096); });
    if (!work.tarball.empty())
      times.untar = bench::seconds([&] { bench::untar(work.tarball, directory + "/" + name + "-tree"); });
  }
  {
    auto mounted = mount();
    times.read = bench::seconds([&] { bench::readFile(directory + "/direct.bin", work.size); });
    times.stat = bench::seconds([&] { bench::statFiles(directory + "/many", work.files); });
  }
  {
    auto mounted = mount();
    times.list = bench::seconds([&] { check(bench::listLong(directory + "/many") >= work.files, "listing"); });
  }
  {
    auto mounted = mount();
    times.randomReads =
        bench::seconds([&] { bench::readRandom(directory + "/direct.bin", work.size, work.randomReads); });
  }
  {
    auto mounted = mount();
    times.oneReader = bench::seconds([&] { bench::readFile(bench::readerFile(directory, 0), work.readerSize); });
  }
  auto mounted = mount();
  times.eightReaders = bench::seconds([&] { bench::readTogether(directory, kReaders, work.readerSize); });
  return times;
}

// How many times more work per second `a` does than `b`, in percent.
double percent(double a, double b) { return 100.0 * b / a; }

// One column of the table: what was measured and its times.
struct Column {
  std::string name;
  Times times;
};

// Each figure as work per second (or, with `inSeconds`, the time it took) for
// direct, each floor and each road, then the ratios: each floor of direct,
// each road of the floor on the same reader, and the rings of /dev/fuse.
// `target` is the least road/floor the road is held to (0: none).
void report(const char* what, const Times& direct, const std::vector<Column>& floors,
            const std::vector<Column>& roads, double Times::*field, const char* unit, double amount, double target,
            bool inSeconds = false) {
  auto figure = [&](double took) { return inSeconds ? took : amount / took; };
  std::printf("%-17s direct %9.1f", what, figure(direct.*field));
  for (const auto& column : floors) std::printf("  %s %9.1f", column.name.c_str(), figure(column.times.*field));
  for (const auto& column : roads) std::printf("  %s %9.1f", column.name.c_str(), figure(column.times.*field));
  std::printf(" %s\n%-17s", unit, "");
  for (const auto& column : floors)
    std::printf(" %s/direct %5.1f%%", column.name.c_str(), percent(column.times.*field, direct.*field));
  for (std::size_t i = 0; i < roads.size() && i < floors.size(); ++i) {
    double roadToFloor = percent(roads[i].times.*field, floors[i].times.*field);
    std::printf(" %s/%s %5.1f%%", roads[i].name.c_str(), floors[i].name.c_str(), roadToFloor);
    if (target > 0) std::printf(" (>= %.0f%%: %s)", target, roadToFloor >= target ? "met" : "missed");
  }
  if (floors.size() == 2)
    std::printf(" %s/%s %5.1f%%", floors[1].name.c_str(), floors[0].name.c_str(),
                percent(floors[1].times.*field, floors[0].times.*field));
  if (roads.size() == 2)
    std::printf(" %s/%s %5.1f%%", roads[1].name.c_str(), roads[0].name.c_str(),
                percent(roads[1].times.*field, roads[0].times.*field));
  std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
  std::size_t sizeMiB = 1024;
  Workload work;
  work.files = 10000;
  work.randomReads = 20000;
  std::string program;
  std::string roadMountPoint = "/Volumes/orvelfs-bench";
  std::vector<std::string> readers = {"device", "ring"};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--size-mib") sizeMiB = std::stoul(argv[i + 1]);
    else if (option == "--files") work.files = std::stoi(argv[i + 1]);
    else if (option == "--random-reads") work.randomReads = std::stoi(argv[i + 1]);
    else if (option == "--tarball") work.tarball = argv[i + 1];
    else if (option == "--file-system") program = argv[i + 1];
    else if (option == "--mount-point") roadMountPoint = argv[i + 1];
    else if (option == "--readers") {
      std::string value = argv[i + 1];
      readers.clear();
      for (std::size_t at = 0; at <= value.size();) {
        std::size_t comma = std::min(value.find(',', at), value.size());
        readers.push_back(value.substr(at, comma - at));
        at = comma + 1;
      }
    }
  }
  if (program.empty() || ::geteuid() != 0) {
    std::fprintf(stderr, "usage (as root): mount_road_bench --file-system PROGRAM [--mount-point /Volumes/NAME] "
                         "[--size-mib N] [--files N] [--random-reads N] [--tarball FILE] [--readers device,ring]\n");
    return 64;
  }
  work.size = sizeMiB << 20;
  // Whole chunks, at least 16 MiB each.
  work.readerSize = std::max<std::size_t>(sizeMiB / 4, 16) << 20;

  std::string pattern = (std::filesystem::temp_directory_path() / "mount-road-bench-XXXXXX").string();
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  std::filesystem::path root = pattern;
  std::string backing = (root / "backing").string();
  std::string floorMountPoint = (root / "floor").string();
  std::filesystem::create_directories(backing + "/many");
  std::filesystem::create_directory(floorMountPoint);
  for (int i = 0; i < work.files; ++i) ::close(::creat((backing + "/many/f" + std::to_string(i)).c_str(), 0644));

  Times direct;
  bench::syncFileSystem(backing);
  direct.firstWrite = bench::seconds([&] { bench::writeFile(backing + "/direct.bin", work.size); });
  bench::syncFileSystem(backing);
  direct.write = bench::seconds([&] { bench::rewriteFile(backing + "/direct.bin", work.size); });
  direct.creates = bench::seconds([&] { bench::createFiles(backing + "/direct-small", work.files, 4096); });
  if (!work.tarball.empty())
    direct.untar = bench::seconds([&] { bench::untar(work.tarball, backing + "/direct-tree"); });
  direct.read = bench::seconds([&] { bench::readFile(backing + "/direct.bin", work.size); });
  direct.stat = bench::seconds([&] { bench::statFiles(backing + "/many", work.files); });
  direct.list = bench::seconds([&] { check(bench::listLong(backing + "/many") >= work.files, "listing"); });
  direct.randomReads = bench::seconds([&] { bench::readRandom(backing + "/direct.bin", work.size, work.randomReads); });
  for (int i = 0; i < kReaders; ++i) bench::writeFile(bench::readerFile(backing, i), work.readerSize);
  direct.oneReader = bench::seconds([&] { bench::readFile(bench::readerFile(backing, 0), work.readerSize); });
  direct.eightReaders = bench::seconds([&] { bench::readTogether(backing, kReaders, work.readerSize); });
  // Each reader on the floor and on the road, the switch set for it and set back after.
  // Switched only where a reader needs it otherwise, under the lock the tests that switch
  // it hold, and set back to what it was once the lock was taken.
  UringSwitchHold hold;
  std::vector<Column> floors;
  std::vector<Column> roads;
  for (const auto& reader : readers) {
    bool ring = reader == "ring";
    hold.set(ring ? "Y" : "N");
    floors.push_back({"floor-" + reader, measure<FloorMount>(
                                             [&] { return std::make_unique<FloorMount>(backing, floorMountPoint, ring); },
                                             floorMountPoint, "floor", backing, work)});
    roads.push_back({"road-" + reader,
                     measure<RoadMount>([&] { return std::make_unique<RoadMount>(program, backing, roadMountPoint); },
                                        roadMountPoint, "road", backing, work)});
    // Each reader's files go, so that the next writes and creates its own.
    std::error_code ignored;
    for (const char* name : {"/floor.bin", "/road.bin"}) std::filesystem::remove(backing + name, ignored);
    for (const char* name : {"/floor-small", "/road-small", "/floor-tree", "/road-tree"})
      std::filesystem::remove_all(backing + name, ignored);
  }
  hold.restore();

  double mib = static_cast<double>(sizeMiB);
  double files = work.files;
  std::printf("%zu MiB file, %d files, %d random reads; floor: kernel host with an in-process passthrough volume; "
              "road: %s through the whole road on %s; -device: /dev/fuse, -ring: FUSE over io_uring\n",
              sizeMiB, work.files, work.randomReads, program.c_str(), roadMountPoint.c_str());
  report("sequential write", direct, floors, roads, &Times::write, "MiB/s", mib, 60);
  report("first write", direct, floors, roads, &Times::firstWrite, "MiB/s", mib, 0);
  report("sequential read", direct, floors, roads, &Times::read, "MiB/s", mib, 60);
  report("stat", direct, floors, roads, &Times::stat, "stat/s", files, 40);
  report("ls -l", direct, floors, roads, &Times::list, "entry/s", files, 0);
  report("4 KiB creates", direct, floors, roads, &Times::creates, "file/s", files, 0);
  report("random 4 KiB read", direct, floors, roads, &Times::randomReads, "read/s", work.randomReads, 0);
  if (!work.tarball.empty()) report("untar", direct, floors, roads, &Times::untar, "s", 1, 0, true);
  double readersMiB = static_cast<double>(work.readerSize >> 20);
  report("1 reader", direct, floors, roads, &Times::oneReader, "MiB/s", readersMiB, 0);
  report("8 readers", direct, floors, roads, &Times::eightReaders, "MiB/s", kReaders * readersMiB, 0);
  auto scaling = [&](const Times& times) { return kReaders * times.oneReader / times.eightReaders; };
  std::printf("%-17s direct %5.1fx", "8 readers / 1", scaling(direct));
  for (const auto& column : floors) std::printf("  %s %5.1fx", column.name.c_str(), scaling(column.times));
  for (const auto& column : roads) std::printf("  %s %5.1fx", column.name.c_str(), scaling(column.times));
  std::printf(" (road target >= 4x)\n");

  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
