// Signing from a bank's page through korvelhost. Every command is a JSON POST to the
// program's server; the first one creates the crypto-provider object, the others name it
// by the ID it answered. A reply's Result is text: "True" or "False" for an action.
class KorvelSigner {
  constructor(base = 'https://korvel.localhost:10883') {
    this.base = base;
    this.id = '';
  }

  async call(method, params, plugin = '') {
    const reply = await fetch(this.base + '/', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({ID: this.id, Plugin: plugin, Method: method, Params: params}),
    });
    if (!reply.ok) throw new Error(method + ': HTTP ' + reply.status);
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
      throw new Error(await this.call('GetProperty', [{LastError: ''}]));
    return this.call('GetProperty', [{MimeSignData: ''}]);
  }

  async release() {
    await this.call('Release', []);
  }
}

// Usage:
//   const signer = new KorvelSigner();
//   await signer.open(configXml);
//   const signature = await signer.sign(btoa('Payment order 1: 1000.00 RUB'));
//   await signer.release();
