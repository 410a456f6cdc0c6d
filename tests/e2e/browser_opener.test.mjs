// The program the device starts to open the console outlives the device: it
// must hold nothing of it, or the next start cannot bind its ports.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import fsp from 'node:fs/promises';
import path from 'node:path';

import { SCANNER_PORT, withSandbox } from './harness.mjs';

it('a browser opener still running when the device stops holds none of its descriptors', { timeout: 60_000 }, async () => {
  await withSandbox({}, async (sb) => {
    const seen = path.join(sb.root, 'opener-fds.txt');
    // Records what it inherited (descriptor targets and blocked signals),
    // then stays, as a browser does. Perl, because a shell may reset the mask.
    const script = String.raw`#!/usr/bin/perl
opendir(my $d, '/proc/self/fd');
my @fds = grep { /^\d+$/ } readdir($d);
closedir($d);
open(my $o, '>', "$ARGV[1].tmp") or die;
for (@fds) { my $t = readlink("/proc/self/fd/$_"); print $o "$t\n" if defined $t; }
open(my $s, '<', '/proc/self/status') or die;
while (<$s>) { print $o $_ if /^SigBlk/; }
close $o;
rename("$ARGV[1].tmp", $ARGV[1]);
exec('sleep', '20');
`;
    await fsp.writeFile(path.join(sb.fakeBinDir, 'xdg-open-recorder'), script, { mode: 0o755 });
    await fsp.writeFile(path.join(sb.fakeBinDir, 'xdg-open'), `#!/bin/sh\nexec xdg-open-recorder "$1" '${seen}'\n`, { mode: 0o755 });
    const first = await sb.startReady();
    await sb.waitForPort(SCANNER_PORT);
    let fds;
    for (let i = 0; i < 50 && fds === undefined; i++) {
      fds = await fsp.readFile(seen, 'utf8').catch(() => undefined);
      if (fds === undefined) await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(fds, 'the opener was started');
    assert.doesNotMatch(fds, /socket:|local\.db|wickmere\.log|app_state|anon_inode/, fds);
    assert.match(fds, /^SigBlk:\s*0+$/m, fds);

    assert.equal((await first.kill('SIGTERM')).code, 0, first.text());
    const second = await sb.startReady();
    await sb.waitForPort(SCANNER_PORT);
    assert.doesNotMatch(second.text(), /address already in use/i, second.text());
    await second.kill('SIGTERM');
  });
});
