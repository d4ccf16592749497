// Keeps secrets out of log lines and telemetry: bearer tokens, credential
// fields written as JSON, and the query part of absolute URLs (signed upload
// addresses carry their signature there).

const SECRET_KEYS = /^(token|refreshToken|accessToken|password|newPassword|currentPassword|verifier|secret|apiKey|key|authorization|x-refresh-token)$/i;

export function isSecretKey(key: string): boolean {
  return SECRET_KEYS.test(key);
}

export function redactSecrets(text: string): string {
  return text
    .replace(/\b(Bearer)\s+[^\s"',;]+/gi, '$1 <redacted>')
    .replace(
      /("(?:token|refreshToken|accessToken|password|newPassword|currentPassword|verifier|secret|apiKey|key)"\s*:\s*)"(?:[^"\\]|\\.)*"/gi,
      '$1"<redacted>"',
    )
    .replace(/\b(https?:\/\/[^\s?#"'<>]+)\?[^\s#"'<>]*/gi, '$1?<redacted>');
}
