// /v1/session: the account sign-in a client makes before it hands the
// token to the PC. POST {email, password} -> 200 {email, token} for an
// account of config.accounts, else 401 {error}.
export const path = '/v1/session';

export function createSessionRoute(state) {
  async function request(req, res) {
    let body = '';
    for await (const chunk of req) body += chunk;
    let creds = {};
    try {
      creds = JSON.parse(body || '{}');
    } catch {}
    const known = state.config.accounts ?? {};
    const ok = req.method === 'POST' && typeof creds.email === 'string' && known[creds.email] === creds.password;
    state.signIns = (state.signIns ?? 0) + (ok ? 1 : 0);
    res.writeHead(ok ? 200 : 401, { 'content-type': 'application/json' });
    res.end(JSON.stringify(ok ? { email: creds.email, token: state.config.token } : { error: '账号或密码错误' }));
  }
  return { path, request };
}
