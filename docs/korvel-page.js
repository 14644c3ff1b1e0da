// Signing from a bank's page through korvelhost. Every command is a JSON POST to the
// program's server; the first one creates the crypto-provider object, the others name it
// by the ID it answered. A reply's Result is text: "True" or "False" for an action.

// What went wrong, in error.kind:
//   'not-running' korvelhost did not answer: it is not running (or the browser does not
//                 trust its certificate);
//   'permission'  the browser's local network permission keeps this page from reaching
//                 korvelhost (the user blocked it for the site);
//   'error'       korvelhost answered with an error: an HTTP status (403: the user did not
//                 trust the site) or a method's LastError text as the message;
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
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), this.timeout);
    let reply;
    try {
      reply = await fetch(this.base + '/', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({ID: this.id, Plugin: plugin, Method: method, Params: params}),
        signal: abort.signal,
      });
    } catch (e) {
      // The browser tells a refused connection and a blocked one apart only through the
      // permission's state, read after the failure (a question the user answered with
      // "Block" has set it by then).
      const permission = await KorvelSigner.localNetworkPermission();
      if (abort.signal.aborted)
        throw new KorvelError('timeout', method + ': no answer from korvelhost within ' + this.timeout + ' ms' +
            (permission === 'prompt' ? ' (the browser may be asking about the local network)' : ''));
      if (permission === 'denied')
        throw new KorvelError('permission', method + ': the browser does not let this site reach korvelhost ' +
            '(local network access is blocked for the site)');
      throw new KorvelError('not-running', method + ': korvelhost does not answer at ' + this.base);
    } finally {
      clearTimeout(timer);
    }
    if (!reply.ok) throw new KorvelError('error', method + ': HTTP ' + reply.status, reply.status);
    const answer = await reply.json();
    this.id = answer.ID;
    return answer.Result;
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
//     else showError(e.message);
//   }
