// The release notes carried by the application: one small HTML document per
// version, and translations of the recent ones. Loaded with the dialog.

/** Where the notes' link actions lead (a `data-changelog-action` on a link). */
export const CHANGELOG_LINKS: Record<string, string> = {
  'play-store': 'https://play.google.com/store/apps/details?id=app.tolva',
  'android-access': 'https://tolva.app/early-access/android',
  'ios-access': 'https://tolva.app/early-access/ios',
  'discord-bot': 'https://tolva.app/import/authorize',
};

const doc = (body: string): string => `<!doctype html><html><head><meta charset="utf-8"></head><body>${body}</body></html>`;

export const ENGLISH_NOTES: Record<string, string> = {
  '0.0.0': doc(`<h1>Welcome to Tolva</h1><span class="release-date">First release</span>
<p>Servers with text and voice channels, direct messages, friends and clips, in one window.</p>
<p>On the go? <a href="#" data-changelog-action="android-access">Join the early access on Android</a> or <a href="#" data-changelog-action="ios-access">on iOS</a>.</p>`),
  '8.14.0': doc(`<span class="release-date">October 2026</span>
<h2>Voice</h2><ul><li>Noise suppression keeps up with fans and keyboards better.</li><li>The voice region can be picked by hand in <strong>Settings → Voice &amp; audio</strong>.</li></ul>`),
  '8.15.0': doc(`<span class="release-date">November 2026</span>
<h2>Servers</h2><p>Group servers into folders with a colour, and keep your favourite one on top.</p>
<h2>Fixes</h2><ul><li>Unread marks no longer come back after a reconnect.</li></ul>`),
  '8.16.0': doc(`<span class="release-date">November 2026</span>
<h2>Keybinds</h2><p>Rebind mute and deafen, or bind a key for <mark>push to talk</mark>: hold <kbd>Left Ctrl</kbd> (or any key you pick) to talk.</p>`),
  '8.17.0': doc(`<span class="release-date">December 2026</span>
<h2>Settings everywhere</h2><p>Your server order, groups, notification choices and do-not-disturb now follow you to every device you sign in on.</p>
<h2>Also</h2><ul><li>Search the settings from the top of the settings window.</li><li>Zoom with <kbd>Ctrl</kbd> <kbd>+</kbd> and <kbd>Ctrl</kbd> <kbd>-</kbd> in the desktop app.</li></ul>`),
};

export const TRANSLATED_NOTES: Record<string, Record<string, string>> = {
  nb: {
    '8.15.0': doc(`<span class="release-date">November 2026</span>
<h2>Servere</h2><p>Samle servere i mapper med en farge, og hold favoritten din øverst.</p>
<h2>Rettelser</h2><ul><li>Uleste merker kommer ikke lenger tilbake etter en ny tilkobling.</li></ul>`),
    '8.16.0': doc(`<span class="release-date">November 2026</span>
<h2>Hurtigtaster</h2><p>Bytt tast for demping og døvhet, eller velg en tast for <mark>trykk for å snakke</mark>.</p>`),
    '8.17.0': doc(`<span class="release-date">Desember 2026</span>
<h2>Innstillinger overalt</h2><p>Serverrekkefølgen, gruppene, varslingsvalgene og «ikke forstyrr» følger deg nå til alle enheter du logger inn på.</p>`),
  },
  sv: {
    '8.16.0': doc(`<span class="release-date">November 2026</span>
<h2>Kortkommandon</h2><p>Byt tangent för ljud av och dövhet, eller välj en tangent för <mark>tryck för att prata</mark>.</p>`),
    '8.17.0': doc(`<span class="release-date">December 2026</span>
<h2>Inställningar överallt</h2><p>Serverordningen, grupperna, aviseringsvalen och stör ej följer nu med till alla enheter du loggar in på.</p>`),
  },
  'pt-BR': {
    '8.17.0': doc(`<span class="release-date">Dezembro de 2026</span>
<h2>Configurações em todo lugar</h2><p>A ordem dos servidores, os grupos, as notificações e o não perturbe agora acompanham você em todos os dispositivos.</p>`),
  },
};
