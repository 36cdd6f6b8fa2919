// wisko-linkemu: an emulated wide-area link between two network namespaces, for benchmarks on a
// kernel without netem. It makes one TUN device in each namespace and forwards every IP packet
// from one to the other after a fixed one-way delay, dropping packets at random, and optionally
// through a rate limit with a drop-tail queue.
//
//   wisko-linkemu -a NS_A -b NS_B [-d DEV] [-D DELAY_MS] [-l LOSS] [-r RATE_MBIT] [-q QUEUE_BYTES]
//                 [-s STATS_FILE] [-S SEED]
//
// LOSS is a fraction (0.001 = 0.1 %), drawn independently for every packet of MTU size in both
// directions. RATE_MBIT limits each direction; its queue holds QUEUE_BYTES (default one
// bandwidth-delay product of the round trip, at least 64 KiB). The devices (DEV, default
// "wan0") have checksum and segmentation offloads on, so the kernel hands over TCP and UDP
// super-packets of up to 64 KiB: one is forwarded whole unless one of its segments is to be lost
// or the rate limit applies. A loss cuts it at the lost segment (the runs on either side stay
// super-packets, as the receiving host's offload would batch them off a real wire); the rate
// limit cuts it into its segments. Prints "ready" once both
// devices exist. On SIGUSR1 it writes its counters and the bytes delivered per flow to
// STATS_FILE; on SIGTERM or SIGINT it writes them and ends.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/virtio_net.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif
#ifndef VIRTIO_NET_HDR_GSO_UDP_L4
#define VIRTIO_NET_HDR_GSO_UDP_L4 5
#endif

enum { kMaxPacket = 65536 + 256, kMaxFlows = 64, kReadBurst = 64 };
// Beyond this many bytes waiting in one direction's delay line, packets are dropped: more than a
// second of the fastest transfer on the longest path set up here.
static const size_t kMaxHeld = 512u << 20;

typedef struct Packet {
  struct Packet* next;
  uint64_t release_ns;
  size_t len;  // virtio header included
  unsigned char data[];
} Packet;

typedef struct {
  uint8_t proto;
  uint8_t dir;
  uint32_t src, dst;
  uint16_t sport, dport;
  uint64_t bytes;
} Flow;

typedef struct {
  int in, out;  // read from in, write to out
  Packet *head, *tail;
  size_t held;
  uint64_t link_free_ns;
  uint64_t forwarded, lost, queue_drops, overflow, write_errors, split, bytes;
} Direction;

static volatile sig_atomic_t g_dump, g_stop;
static double g_loss;
static uint64_t g_loss_threshold;
static uint64_t g_delay_ns, g_rate_bps, g_queue_bytes;
static uint64_t g_rng = 0x9e3779b97f4a7c15ull;
static Flow g_flows[kMaxFlows];
static int g_nflows;

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static uint64_t rng_next(void) {
  // xorshift64*
  g_rng ^= g_rng >> 12;
  g_rng ^= g_rng << 25;
  g_rng ^= g_rng >> 27;
  return g_rng * 0x2545f4914f6cdd1dull;
}

static int lose_one(void) { return g_loss > 0 && rng_next() < g_loss_threshold; }

static void on_signal(int sig) {
  if (sig == SIGUSR1)
    g_dump = 1;
  else
    g_stop = 1;
}

static int open_tun(const char* ns, const char* dev) {
  char path[256];
  snprintf(path, sizeof path, "/run/netns/%s", ns);
  int nsfd = open(path, O_RDONLY | O_CLOEXEC);
  if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
    fprintf(stderr, "entering namespace %s: %s\n", ns, strerror(errno));
    return -1;
  }
  close(nsfd);
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "opening /dev/net/tun: %s\n", strerror(errno));
    return -1;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  snprintf(ifr.ifr_name, IFNAMSIZ, "%s", dev);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    fprintf(stderr, "making %s in %s: %s\n", dev, ns, strerror(errno));
    return -1;
  }
  unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
  // UDP segmentation offload (kernel 6.2 on) lets a QUIC sender's batches through whole.
  if (ioctl(fd, TUNSETOFFLOAD, offloads | TUN_F_USO4 | TUN_F_USO6) != 0 &&
      ioctl(fd, TUNSETOFFLOAD, offloads) != 0) {
    fprintf(stderr, "offloads on %s: %s\n", dev, strerror(errno));
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

static uint32_t sum16(const unsigned char* p, size_t n, uint32_t sum) {
  for (; n > 1; p += 2, n -= 2) sum += (uint32_t)p[0] << 8 | p[1];
  if (n) sum += (uint32_t)p[0] << 8;
  return sum;
}

static uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return (uint16_t)sum;
}

static void put16(unsigned char* p, uint16_t v) {
  p[0] = (unsigned char)(v >> 8);
  p[1] = (unsigned char)v;
}

static uint16_t get16(const unsigned char* p) { return (uint16_t)(p[0] << 8 | p[1]); }

static uint32_t get32(const unsigned char* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static void put32(unsigned char* p, uint32_t v) {
  put16(p, (uint16_t)(v >> 16));
  put16(p + 2, (uint16_t)v);
}

static void count_flow(int dir, const unsigned char* ip, size_t len) {
  if (len < 20 || (ip[0] >> 4) != 4) return;
  size_t ihl = (size_t)(ip[0] & 15) * 4;
  uint8_t proto = ip[9];
  uint16_t sport = 0, dport = 0;
  if ((proto == 6 || proto == 17) && len >= ihl + 4) {
    sport = get16(ip + ihl);
    dport = get16(ip + ihl + 2);
  }
  uint32_t src = get32(ip + 12), dst = get32(ip + 16);
  for (int i = 0; i < g_nflows; ++i) {
    Flow* f = &g_flows[i];
    if (f->dir == dir && f->proto == proto && f->src == src && f->dst == dst && f->sport == sport &&
        f->dport == dport) {
      f->bytes += len;
      return;
    }
  }
  if (g_nflows == kMaxFlows) return;
  g_flows[g_nflows++] = (Flow){proto, (uint8_t)dir, src, dst, sport, dport, len};
}

// Whether a packet of IPLEN bytes arriving NOW gets onto the link, and when it comes out.
static int admit(Direction* d, size_t iplen, uint64_t now, uint64_t* release) {
  *release = now + g_delay_ns;
  if (g_rate_bps) {
    uint64_t backlog =
        d->link_free_ns > now ? (d->link_free_ns - now) * g_rate_bps / 8000000000ull : 0;
    if (backlog + iplen > g_queue_bytes) {
      ++d->queue_drops;
      return 0;
    }
    uint64_t start = d->link_free_ns > now ? d->link_free_ns : now;
    d->link_free_ns = start + (uint64_t)iplen * 8000000000ull / g_rate_bps;
    *release = d->link_free_ns + g_delay_ns;
  }
  if (d->held + iplen > kMaxHeld) {
    ++d->overflow;
    return 0;
  }
  return 1;
}

static void push(Direction* d, Packet* p, uint64_t release) {
  p->next = NULL;
  p->release_ns = release;
  if (d->tail)
    d->tail->next = p;
  else
    d->head = p;
  d->tail = p;
  d->held += p->len - sizeof(struct virtio_net_hdr);
}

// Queues a copy of a packet (one segment cut from a super-packet).
static void enqueue(Direction* d, const struct virtio_net_hdr* vh, const unsigned char* ip,
                    size_t iplen, uint64_t now) {
  uint64_t release;
  if (!admit(d, iplen, now, &release)) return;
  size_t len = sizeof *vh + iplen;
  Packet* p = malloc(sizeof *p + len);
  if (!p) {
    ++d->overflow;
    return;
  }
  p->len = len;
  memcpy(p->data, vh, sizeof *vh);
  memcpy(p->data + sizeof *vh, ip, iplen);
  push(d, p, release);
}

// Queues the packet read into P (N bytes, virtio header included) as it is, or frees it. Most
// bytes take this way: copying super-packets was most of the forwarder's time.
static void enqueue_read(Direction* d, Packet* p, size_t n, uint64_t now) {
  uint64_t release;
  if (!admit(d, n - sizeof(struct virtio_net_hdr), now, &release)) {
    free(p);
    return;
  }
  Packet* fit = realloc(p, sizeof *p + n);  // shrinks in place
  if (fit) p = fit;
  p->len = n;
  push(d, p, release);
}

// Cuts an IPv4 TCP or UDP super-packet into pieces, each with a complete IP header and the
// pseudo-header sum the receiving stack completes (checksum offload), and queues those not lost.
// LOST holds the draw for each segment. Under a rate limit every segment is a piece of its own
// (a router spaces packets one by one); otherwise each run of segments between two lost ones
// stays one super-packet, as a receiving host's offload would have batched them from the wire.
static void split_and_enqueue(Direction* d, const struct virtio_net_hdr* vh, unsigned char* ip,
                              size_t iplen, const unsigned char* lost, uint64_t now) {
  size_t ihl = (size_t)(ip[0] & 15) * 4;
  uint8_t proto = ip[9];
  size_t l4hl = proto == 6 ? (size_t)(ip[ihl + 12] >> 4) * 4 : 8;
  size_t hl = ihl + l4hl;
  size_t mss = vh->gso_size;
  size_t payload = iplen - hl;
  size_t segs = (payload + mss - 1) / mss;
  uint16_t id = get16(ip + 4);
  uint32_t seq = proto == 6 ? get32(ip + ihl + 4) : 0;
  uint8_t tcp_flags = proto == 6 ? ip[ihl + 13] : 0;
  static unsigned char seg[kMaxPacket];
  ++d->split;
  for (size_t i = 0; i < segs;) {
    if (lost[i]) {
      ++d->lost;
      ++i;
      continue;
    }
    size_t first = i;
    do ++i;
    while (!g_rate_bps && i < segs && !lost[i]);
    size_t off = first * mss;
    size_t n = (i == segs ? payload : i * mss) - off;
    int last = i == segs;
    memcpy(seg, ip, hl);
    memcpy(seg + hl, ip + hl + off, n);
    size_t len = hl + n;
    put16(seg + 2, (uint16_t)len);
    put16(seg + 4, (uint16_t)(id + first));
    put16(seg + 10, 0);
    put16(seg + 10, (uint16_t)~fold(sum16(seg, ihl, 0)));
    unsigned char* l4 = seg + ihl;
    if (proto == 6) {
      put32(l4 + 4, seq + (uint32_t)off);
      uint8_t f = tcp_flags;
      if (!last) f &= (uint8_t)~0x09;     // FIN, PSH only on the last segment
      if (first > 0) f &= (uint8_t)~0x80;  // CWR only on the first
      l4[13] = f;
    } else {
      put16(l4 + 4, (uint16_t)(len - ihl));
    }
    struct virtio_net_hdr sh;
    memset(&sh, 0, sizeof sh);
    sh.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    sh.csum_start = (uint16_t)ihl;
    sh.csum_offset = proto == 6 ? 16 : 6;
    if (n > mss) {
      sh.gso_type = vh->gso_type;
      sh.gso_size = vh->gso_size;
      sh.hdr_len = (uint16_t)hl;
    } else {
      sh.gso_type = VIRTIO_NET_HDR_GSO_NONE;
    }
    uint32_t pseudo = sum16(seg + 12, 8, 0) + proto + (uint32_t)(len - ihl);
    put16(l4 + sh.csum_offset, fold(pseudo));
    enqueue(d, &sh, seg, len, now);
  }
}

// P holds the N bytes just read; it is queued or freed here.
static void take_packet(Direction* d, Packet* p, size_t n, uint64_t now) {
  if (n < sizeof(struct virtio_net_hdr)) {
    free(p);
    return;
  }
  struct virtio_net_hdr vh;
  memcpy(&vh, p->data, sizeof vh);
  unsigned char* ip = p->data + sizeof vh;
  size_t iplen = n - sizeof vh;
  uint8_t gso = vh.gso_type & (uint8_t)~VIRTIO_NET_HDR_GSO_ECN;
  int v4 = iplen >= 20 && (ip[0] >> 4) == 4 && iplen >= (size_t)(ip[0] & 15) * 4 + 20;
  int splittable = v4 && gso != VIRTIO_NET_HDR_GSO_NONE &&
                   ((gso == VIRTIO_NET_HDR_GSO_TCPV4 && ip[9] == 6) ||
                    (gso == VIRTIO_NET_HDR_GSO_UDP_L4 && ip[9] == 17));
  if (!splittable) {
    if (lose_one()) {
      ++d->lost;
      free(p);
      return;
    }
    enqueue_read(d, p, n, now);
    return;
  }
  size_t ihl = (size_t)(ip[0] & 15) * 4;
  size_t hl = ihl + (ip[9] == 6 ? (size_t)(ip[ihl + 12] >> 4) * 4 : 8);
  if (vh.gso_size == 0 || iplen <= hl) {
    enqueue_read(d, p, n, now);
    return;
  }
  size_t segs = (iplen - hl + vh.gso_size - 1) / vh.gso_size;
  // One draw per segment keeps the loss of packets on the wire independent.
  static unsigned char lost[kMaxPacket];
  int any_lost = 0;
  for (size_t i = 0; i < segs; ++i) any_lost |= lost[i] = (unsigned char)lose_one();
  // A rate limit drops and spaces packets one by one, as a router does.
  if (!any_lost && !g_rate_bps) {
    enqueue_read(d, p, n, now);
    return;
  }
  split_and_enqueue(d, &vh, ip, iplen, lost, now);
  free(p);
}

static void release_due(Direction* d, int dir, uint64_t now) {
  while (d->head && d->head->release_ns <= now) {
    Packet* p = d->head;
    d->head = p->next;
    if (!d->head) d->tail = NULL;
    size_t iplen = p->len - sizeof(struct virtio_net_hdr);
    d->held -= iplen;
    if (write(d->out, p->data, p->len) == (ssize_t)p->len) {
      ++d->forwarded;
      d->bytes += iplen;
      count_flow(dir, p->data + sizeof(struct virtio_net_hdr), iplen);
    } else {
      // The far device is not up yet, or the kernel refused the packet: lost on the wire.
      ++d->write_errors;
    }
    free(p);
  }
}

static void ip_text(uint32_t a, char* out, size_t n) {
  snprintf(out, n, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

static void write_stats(const char* path, const Direction* dirs) {
  if (!path) return;
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  FILE* f = fopen(tmp, "w");
  if (!f) return;
  fprintf(f, "time_ns %llu\n", (unsigned long long)now_ns());
  for (int i = 0; i < 2; ++i) {
    const Direction* d = &dirs[i];
    fprintf(f,
            "dir %s forwarded %llu bytes %llu lost %llu queue_drops %llu overflow %llu "
            "write_errors %llu split %llu\n",
            i == 0 ? "a>b" : "b>a", (unsigned long long)d->forwarded, (unsigned long long)d->bytes,
            (unsigned long long)d->lost, (unsigned long long)d->queue_drops,
            (unsigned long long)d->overflow, (unsigned long long)d->write_errors,
            (unsigned long long)d->split);
  }
  for (int i = 0; i < g_nflows; ++i) {
    const Flow* fl = &g_flows[i];
    char s[32], t[32];
    ip_text(fl->src, s, sizeof s);
    ip_text(fl->dst, t, sizeof t);
    fprintf(f, "flow %s %s %s:%u %s:%u %llu\n", fl->dir == 0 ? "a>b" : "b>a",
            fl->proto == 6    ? "tcp"
            : fl->proto == 17 ? "udp"
                              : "other",
            s, fl->sport, t, fl->dport, (unsigned long long)fl->bytes);
  }
  fclose(f);
  rename(tmp, path);
}

static int usage(void) {
  fprintf(stderr,
          "usage: wisko-linkemu -a NS_A -b NS_B [-d DEV] [-D DELAY_MS] [-l LOSS] [-r RATE_MBIT] "
          "[-q QUEUE_BYTES] [-s STATS_FILE] [-S SEED]\n");
  return 2;
}

int main(int argc, char** argv) {
  const char *ns_a = NULL, *ns_b = NULL, *dev = "wan0", *stats = NULL;
  double delay_ms = 0, rate_mbit = 0;
  long long queue = 0;
  int opt;
  while ((opt = getopt(argc, argv, "a:b:d:D:l:r:q:s:S:")) != -1) {
    switch (opt) {
      case 'a':
        ns_a = optarg;
        break;
      case 'b':
        ns_b = optarg;
        break;
      case 'd':
        dev = optarg;
        break;
      case 'D':
        delay_ms = atof(optarg);
        break;
      case 'l':
        g_loss = atof(optarg);
        break;
      case 'r':
        rate_mbit = atof(optarg);
        break;
      case 'q':
        queue = atoll(optarg);
        break;
      case 's':
        stats = optarg;
        break;
      case 'S':
        g_rng = strtoull(optarg, NULL, 0) | 1;
        break;
      default:
        return usage();
    }
  }
  if (!ns_a || !ns_b || delay_ms < 0 || g_loss < 0 || g_loss >= 1 || rate_mbit < 0) return usage();
  g_loss_threshold = (uint64_t)(g_loss * 18446744073709551616.0);
  g_delay_ns = (uint64_t)(delay_ms * 1e6);
  g_rate_bps = (uint64_t)(rate_mbit * 1e6);
  if (g_rate_bps) {
    uint64_t bdp = g_rate_bps / 8 * 2 * g_delay_ns / 1000000000ull;
    g_queue_bytes = queue > 0 ? (uint64_t)queue : (bdp > 65536 ? bdp : 65536);
  }
  // Timer slack would add tens of microseconds to every wake-up.
  prctl(PR_SET_TIMERSLACK, 1UL);

  int fa = open_tun(ns_a, dev);
  if (fa < 0) return 1;
  int fb = open_tun(ns_b, dev);
  if (fb < 0) return 1;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGUSR1, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  printf("ready\n");
  fflush(stdout);

  Direction dirs[2];
  memset(dirs, 0, sizeof dirs);
  dirs[0].in = fa;
  dirs[0].out = fb;
  dirs[1].in = fb;
  dirs[1].out = fa;
  // Freed packets stay in the heap: handing them back to the kernel and faulting them in again
  // cost as much as the copies.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 64 << 20);
  while (!g_stop) {
    if (g_dump) {
      g_dump = 0;
      write_stats(stats, dirs);
    }
    uint64_t now = now_ns();
    uint64_t next = UINT64_MAX;
    for (int i = 0; i < 2; ++i)
      if (dirs[i].head && dirs[i].head->release_ns < next) next = dirs[i].head->release_ns;
    struct pollfd pfd[2] = {{fa, POLLIN, 0}, {fb, POLLIN, 0}};
    struct timespec ts, *tsp = NULL;
    if (next != UINT64_MAX) {
      uint64_t wait = next > now ? next - now : 0;
      ts.tv_sec = (time_t)(wait / 1000000000ull);
      ts.tv_nsec = (long)(wait % 1000000000ull);
      tsp = &ts;
    }
    int rv = ppoll(pfd, 2, tsp, NULL);
    if (rv < 0 && errno != EINTR) {
      perror("ppoll");
      break;
    }
    now = now_ns();
    for (int i = 0; i < 2; ++i) {
      if (rv <= 0 || !(pfd[i].revents & POLLIN)) continue;
      for (int k = 0; k < kReadBurst; ++k) {
        Packet* p = malloc(sizeof *p + kMaxPacket);
        if (!p) break;
        ssize_t n = read(dirs[i].in, p->data, kMaxPacket);
        if (n <= 0) {
          free(p);
          break;
        }
        take_packet(&dirs[i], p, (size_t)n, now);
      }
    }
    now = now_ns();
    for (int i = 0; i < 2; ++i) release_due(&dirs[i], i, now);
  }
  write_stats(stats, dirs);
  return 0;
}
