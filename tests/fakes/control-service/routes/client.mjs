// /test/client: the browser side of the relay, for test pages. A page
// sends its offers and candidates here and gets the host's answers and
// candidates back. One JSON object per message:
//
//   page -> service: {"type":"offer","login","sdp","trickle","ice","id"?}
//                    {"type":"candidates","id","from","candidates","done"}
//                    {"type":"abort","id"}
//   service -> page: {"type":"offered","id"} | {"type":"error","message"}
//                    {"type":"answer","id","sdp","timing"} | {"type":"denied","id"}
//                    {"type":"candidate","id","candidate","from","done","elapsed"}
import { randomBytes } from 'node:crypto';
import { WebSocketServer } from 'ws';

export const path = '/test/client';

export function createClientRoute(state, sendToHost) {
  const wss = new WebSocketServer({ noServer: true });

  // Sends an offer to the connected host; returns its id, or null when no
  // host is connected. client: the page socket that gets the replies.
  function offer({ login = '', sdp = 'v=0\r\n', trickle = false, ice = [], id }, client = null) {
    const offerId = id ?? randomBytes(16).toString('hex');
    state.offers.set(offerId, { login, trickle: !!trickle, client });
    const frame = {
      Type: 'offer',
      ID: offerId,
      Login: login,
      SDP: JSON.stringify({ type: 'offer', sdp }),
      ICE: ice,
      Trickle: !!trickle,
    };
    return sendToHost(frame) ? offerId : null;
  }

  function batch({ id, from = 0, candidates = [], done = false }) {
    const o = state.offers.get(id);
    return sendToHost({ Type: 'iceBatch', ID: id, Login: o?.login ?? '', From: from, Candidates: candidates, Done: !!done });
  }

  function abort({ id }) {
    const o = state.offers.get(id);
    return sendToHost({ Type: 'iceAbort', ID: id, Login: o?.login ?? '' });
  }

  function reply(ws, obj) {
    if (ws && ws.readyState === ws.OPEN) ws.send(JSON.stringify(obj));
  }

  function serve(ws) {
    ws.on('message', (data) => {
      let m;
      try {
        m = JSON.parse(data.toString('utf8'));
      } catch {
        return reply(ws, { type: 'error', message: 'not JSON' });
      }
      if (m.type === 'offer') {
        const id = offer(m, ws);
        reply(ws, id ? { type: 'offered', id } : { type: 'error', message: 'no host connected' });
      } else if (m.type === 'candidates') {
        batch(m);
      } else if (m.type === 'abort') {
        abort(m);
      } else {
        reply(ws, { type: 'error', message: `unknown type ${m.type}` });
      }
    });
    ws.on('error', () => {});
  }

  return {
    path,
    offer,
    batch,
    abort,
    upgrade(req, socket, head) {
      wss.handleUpgrade(req, socket, head, serve);
    },
    // Hands an accepted "answer" or "iceCandidate" frame to the page that offered.
    relayToClient(o, f) {
      if (!o?.client) return;
      if (f.Type === 'answer') {
        if (f.Denied) return reply(o.client, { type: 'denied', id: f.ID });
        return reply(o.client, { type: 'answer', id: f.ID, sdp: JSON.parse(f.SDP).sdp, timing: f.Timing });
      }
      reply(o.client, {
        type: 'candidate',
        id: f.ID,
        candidate: f.Candidate,
        from: f.From,
        done: f.Done,
        elapsed: f.Elapsed,
      });
    },
    close() {
      for (const ws of wss.clients) ws.terminate();
      wss.close();
    },
  };
}
