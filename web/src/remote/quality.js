// Link-quality advice: whether the application should ask for small views
// and whether it may prefetch.
const SLOW_FIRST_MS = 700;
const FAST_FIRST_MS = 350;
const SLOW_RATE = 300; // bytes per ms
const FAST_RATE = 450;
const STATS_EVERY_MS = 5000;
const LINK_FRESH_MS = 60000;
const GOOD_FRESH_MS = 30000;

export class Quality {
  constructor(now) {
    this.now = now;
    this.reset();
  }

  reset() {
    this.fast = 0;
    this.statsAt = 0;
    this.linkAt = 0;
    this.goodAt = 0;
    this.limited = false;
  }

  // One finished read: the wait for its first piece and the rate of the rest.
  sample({ firstMs, bytes, receiveMs }) {
    const rate = receiveMs > 0 ? bytes / receiveMs : Infinity;
    if (firstMs > SLOW_FIRST_MS || rate < SLOW_RATE) {
      this.fast = 0;
      this.goodAt = 0;
      return;
    }
    if (firstMs < FAST_FIRST_MS) {
      this.fast = Math.min(3, this.fast + 1);
      this.goodAt = this.now();
      if (rate >= FAST_RATE) this.linkAt = this.now();
    }
  }

  // Peer statistics, read at most every 5 s.
  async stats(pc) {
    const now = this.now();
    if (!pc || typeof pc.getStats !== 'function' || now - this.statsAt < STATS_EVERY_MS) return;
    this.statsAt = now;
    let report;
    try { report = await pc.getStats(); } catch { return; }
    let pair = null;
    const byId = new Map();
    report.forEach((s) => {
      byId.set(s.id, s);
      if (s.type === 'candidate-pair' && (s.selected || s.nominated) && s.state === 'succeeded') pair = s;
    });
    if (!pair) return;
    const local = byId.get(pair.localCandidateId);
    const rtt = pair.currentRoundTripTime;
    const rate = pair.availableIncomingBitrate;
    this.limited = (local && local.networkType === 'cellular') || rtt > 0.18 || (rate > 0 && rate < 3000000);
    if (rtt < 0.15 && rate >= 4000000) this.linkAt = now;
  }

  // link: {active, interrupted, open, buffered, large}; page: {hidden,
  // connection (navigator.connection or undefined)}.
  smallView(link, page) {
    if (!link.active || link.interrupted || !link.open || page.hidden || this.limited) return true;
    const c = page.connection;
    if (c && (c.saveData || c.metered || c.type === 'cellular' || ['slow-2g', '2g', '3g'].includes(c.effectiveType) ||
              c.rtt > 180 || (typeof c.downlink === 'number' && c.downlink < 3))) return true;
    if (link.buffered > 32768 || link.large) return true;
    const now = this.now();
    return this.fast < 2 || !this.linkAt || now - this.linkAt > LINK_FRESH_MS || !this.goodAt || now - this.goodAt > GOOD_FRESH_MS;
  }
}
