// Signing from a bank's page through korvelhost. Every command is a JSON POST to the
// program's server; the first one creates the crypto-provider object, the others name it
// by the ID it answered. A reply's Result is text: "True" or "False" for an action.

// What went wrong, in error.kind:
//   'not-running' korvelhost did not answer: it is not running (or the browser does not
//                 trust its certificate);
//   'refused'     korvelhost is running but does not let this site in: the user answered
//                 "Нет" to its question about the site, or has not answered it in time;
//   'permission'  the browser's local network permission keeps this page from reaching
//                 korvelhost (the user blocked it for the site);
//   'error'       korvelhost answered with an error: an HTTP status, or a method's
//                 LastError text as the message;
//   'timeout'     no answer within the time-out (the browser may still be asking the user
//                 about the local network).
class KorvelError extends Error {
  constructor(kind, message, status = 0) {
    super(message);
    this.name = 'KorvelError';
    this.kind = kind;
    this.status = status;
  }
}

class KorvelSigner {
  constructor(base = 'https://korvel.localhost:10883', {timeout = 120000} = {}) {
    this.base = base;
    this.timeout = timeout;
    this.id = '';
  }

  // The browser's local network permission for this page: 'granted', 'denied', 'prompt'
  // (the browser asks the user on the first request), or 'unknown' where the browser has
  // no such permission.
  static async localNetworkPermission() {
    for (const name of ['loopback-network', 'local-network-access']) {
      try {
        return (await navigator.permissions.query({name})).state;
      } catch (e) {
        // not a permission this browser knows
      }
    }
    return 'unknown';
  }

  async call(method, params, plugin = '') {
    const body = JSON.stringify({ID: this.id, Plugin: plugin, Method: method, Params: params});
    // The browser opens the connection while it asks the user about the local network, and
    // korvelhost closes a connection that brings no request within its request time-out
    // (20 s): a first command the user allowed late fails. It is sent once more when the
    // permission was being asked for and is granted now.
    const asking = this.id === '' && (await KorvelSigner.localNetworkPermission()) === 'prompt';
    let reply = await this.post(method, body);
    if (!reply && asking && (await KorvelSigner.localNetworkPermission()) === 'granted')
      reply = await this.post(method, body);
    if (!reply) throw await this.failure(method);
    if (!reply.ok) throw new KorvelError('error', method + ': HTTP ' + reply.status, reply.status);
    const answer = await reply.json();
    this.id = answer.ID;
    return answer.Result;
  }

  // The reply to one POST; null when the request failed (the browser tells nothing more).
  async post(method, body) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), this.timeout);
    try {
      return await fetch(this.base + '/', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body,
        signal: abort.signal,
      });
    } catch (e) {
      if (!abort.signal.aborted) return null;
      const permission = await KorvelSigner.localNetworkPermission();
      throw new KorvelError('timeout', method + ': no answer from korvelhost within ' + this.timeout + ' ms' +
          (permission === 'prompt' ? ' (the browser may be asking about the local network)' : ''));
    } finally {
      clearTimeout(timer);
    }
  }

  // Why a request failed. The browser shows the page a refusal of korvelhost (403 to the
  // preflight, without the headers that would let the page read it) exactly as a server
  // that is not there; the permission's state tells a blocked page (a question the user
  // answered with "Block" has set it by then), and a second request tells whether
  // korvelhost runs: a GET of its status page that carries neither the page's origin nor
  // its address, which korvelhost serves to anyone without asking the user about the site.
  // Its answer is opaque to the page: only that it came counts.
  async failure(method) {
    if ((await KorvelSigner.localNetworkPermission()) === 'denied')
      return new KorvelError('permission', method + ': the browser does not let this site reach korvelhost ' +
          '(local network access is blocked for the site)');
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), Math.min(this.timeout, 10000));
    let running = false;
    try {
      await fetch(this.base + '/', {mode: 'no-cors', referrerPolicy: 'no-referrer', credentials: 'omit',
                                    cache: 'no-store', signal: abort.signal});
      running = true;
    } catch (e) {
      // nothing answered
    } finally {
      clearTimeout(timer);
    }
    if (running)
      return new KorvelError('refused', method + ': korvelhost is running but does not let this site in: the ' +
          'user answered "Нет" to its question about the site, or has not answered it yet. To allow the site, ' +
          'answer "Да" to that question if it is still open, or add the site on the "Настройки" tab of ' +
          'korvelhost\'s window, and try again');
    return new KorvelError('not-running', method + ': korvelhost does not answer at ' + this.base);
  }

  // Creates the object with a sign configuration (the XML text of <Signs>).
  async open(configXml) {
    await this.call('SetProperty', [{XMLCryptoParamsData: configXml}], 'ZIZazovaVurevaRazazari');
  }

  // Signs data given in Base64; answers the detached CMS signature in Base64.
  async sign(dataBase64) {
    if (await this.call('Sign', [{Data: dataBase64}]) !== 'True')
      throw new KorvelError('error', await this.call('GetProperty', [{LastError: ''}]));
    return this.call('GetProperty', [{MimeSignData: ''}]);
  }

  async release() {
    await this.call('Release', []);
  }
}

// Usage:
//   const signer = new KorvelSigner();
//   try {
//     await signer.open(configXml);
//     const signature = await signer.sign(btoa('Payment order 1: 1000.00 RUB'));
//     await signer.release();
//   } catch (e) {
//     if (e.kind === 'permission') showHowToAllowLocalNetworkAccess();
//     else if (e.kind === 'not-running') showHowToStartKorvel();
//     else if (e.kind === 'refused') showHowToTrustThisSite();
//     else showError(e.message);
//   }
