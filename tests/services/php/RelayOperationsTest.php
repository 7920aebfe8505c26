<?php
declare(strict_types=1);

/** The relay's operations in process, on SQLite or PostgreSQL. */
final class RelayOperationsTest extends RelayTestCase
{
    protected function settings(): array
    {
        return ['max_buffer' => 100000, 'max_download' => 60000, 'upload_wait' => 0.3, 'download_wait' => 5,
            'max_waiting_transfers' => 1];
    }

    private function poll(array $user, array $body = [], array $query = [], ?int $workers = null): array
    {
        return $this->ok($this->call($user, 'POST', 'poll', $query, $body + ['name' => 'n'], $workers));
    }

    public function testPresenceIsCutToItsLimitsAndMessagesCarryTheirSender(): void
    {
        $alice = $this->user();
        $bob = $this->user();
        $long = str_repeat('é', 150);
        $this->poll($alice, ['name' => $long, 'host' => ['not', 'text'], 'group' => 'g', 'status' => 999]);
        $answer = $this->poll($bob, ['group' => 'g']);
        $this->assertSame([['id' => $alice['X-VL-Id'], 'name' => str_repeat('é', 100), 'host' => '', 'status' => 255]],
            $answer['peers']);

        $this->ok($this->call($alice, 'POST', 'send', [], ['to' => $bob['X-VL-Id'],
            'data' => ['type' => 'msg', 'text' => 'hi', 'from' => 'someone else']]));
        $msgs = $this->poll($bob, ['group' => 'g'])['msgs'];
        $this->assertSame([['type' => 'msg', 'text' => 'hi', 'from' => $alice['X-VL-Id']]], array_column($msgs, 'data'));
        // An acknowledgement that is not a number acknowledges nothing.
        $this->assertCount(1, $this->poll($bob, ['ack' => (string)$msgs[0]['seq']])['msgs']);
        $this->assertSame([], $this->poll($bob, ['ack' => $msgs[0]['seq']])['msgs']);
        foreach ([['to' => '../x', 'data' => []], ['to' => $bob['X-VL-Id'], 'data' => 'text'], []] as $body) {
            $this->ok($this->call($alice, 'POST', 'send', [], $body), 400);
        }
    }

    public function testPublishedKeysAreListedWithTheirUsers(): void
    {
        $alice = $this->user();
        $bob = $this->user();
        $key = base64_encode(str_repeat("\x7f", 32));
        $listed = function (mixed $published) use ($alice, $bob): array {
            $this->poll($alice, ['group' => 'k', 'key' => $published]);
            $answer = $this->poll($bob, ['group' => 'k']);
            $this->assertSame(1, $answer['keys']);
            return $answer['peers'][0];
        };
        $this->assertSame($key, $listed($key)['key']);
        // Anything but Base64 of 32 bytes is no key: never stored, never listed.
        foreach ([base64_encode(str_repeat('x', 31)), base64_encode(str_repeat('x', 33)), $key . ' ',
                  str_repeat('A', 43) . '.', ['k' => $key], 7, ''] as $bad) {
            $this->assertArrayNotHasKey('key', $listed($bad), json_encode($bad));
        }
        // A presence without one unpublishes it.
        $this->poll($alice, ['group' => 'k', 'key' => $key]);
        $this->poll($alice, ['group' => 'k']);
        $this->assertArrayNotHasKey('key', $this->poll($bob, ['group' => 'k'])['peers'][0]);
    }

    public function testPhpsBuiltInServerWithFewWorkersHoldsNothing(): void
    {
        $user = $this->user();
        $this->assertSame(2, $this->poll($user)['upload_ahead']);
        $this->assertArrayNotHasKey('upload_ahead', $this->poll($user, [], [], 4));
        // No slot for a held poll among four workers: answered at once.
        $t0 = microtime(true);
        $this->assertSame([], $this->poll($user, [], ['wait' => '3'], 4)['msgs']);
        $this->assertLessThan(1.0, microtime(true) - $t0);
    }

    /** @dataProvider stores */
    public function testBytesGoFromTheUploaderToTheRecipientOnly(string $store): void
    {
        $this->cfg['file_store'] = $store;
        $up = $this->user();
        $down = $this->user();
        $data = random_bytes(250001);
        $fid = bin2hex(random_bytes(8));
        $q = fn (int $offset) => ['fid' => $fid, 'to' => $down['X-VL-Id'], 'size' => (string)strlen($data),
            'offset' => (string)$offset];
        $this->assertSame(404, $this->call($down, 'GET', 'download', ['fid' => $fid, 'offset' => '0'])->status);
        $got = '';
        $sent = 0;
        while (strlen($got) < strlen($data)) {
            // The sender fills what the relay holds for it (the ring wraps), the receiver takes it.
            while ($sent < strlen($data)) {
                $r = $this->call($up, 'POST', 'upload', $q($sent), substr($data, $sent, 70000));
                if ($r->status === 409) {
                    break;
                }
                $sent = $this->ok($r)['size'];
            }
            $r = $this->call($down, 'GET', 'download', ['fid' => $fid, 'offset' => (string)strlen($got)]);
            $this->assertSame([200, (string)strlen($data)], [$r->status, $r->headers['X-VL-Total']]);
            $this->assertLessThanOrEqual(60000, strlen($r->body));
            $got .= $r->body;
            $this->call($down, 'GET', 'download', ['fid' => $fid, 'offset' => (string)strlen($got)]);
        }
        $this->assertSame(bin2hex($data), bin2hex($got));
        $stranger = $this->user();
        $this->assertSame(404, $this->call($stranger, 'GET', 'download', ['fid' => $fid, 'offset' => '0'])->status);
        $this->assertSame(404, $this->call($up, 'GET', 'download', ['fid' => $fid, 'offset' => '0'])->status);
        $this->assertSame(403, $this->call($stranger, 'POST', 'upload', ['to' => $down['X-VL-Id']] + $q(0), 'x')->status);
        $this->assertSame(416, $this->call($down, 'GET', 'download', ['fid' => $fid, 'offset' => '0'])->status);
        $this->ok($this->call($down, 'POST', 'filedone', ['fid' => $fid]));
        $this->assertSame(404, $this->call($down, 'GET', 'download',
            ['fid' => $fid, 'offset' => (string)strlen($data)])->status);
        $this->assertSame([], glob($this->cfg['data_dir'] . '/*.ring'));
    }

    public static function stores(): array
    {
        return ['ring files' => ['files'], 'database' => ['database']];
    }

    public function testWithoutAFreeSlotNothingWaits(): void
    {
        $up = $this->user();
        $down = $this->user();
        $fid = bin2hex(random_bytes(8));
        $q = ['fid' => $fid, 'to' => $down['X-VL-Id'], 'size' => '1000000'];
        $this->ok($this->call($up, 'POST', 'upload', $q + ['offset' => '0'], str_repeat('a', 100000)));
        // The one slot in all is taken (by another request, here the test).
        $slot = WaitSlots::lock($this->cfg['data_dir'] . '/waits', 'all-', 1);
        $this->assertNotNull($slot);
        try {
            $t0 = microtime(true);
            $full = $this->call($up, 'POST', 'upload', $q + ['offset' => '100000'], str_repeat('b', 1000));
            $this->assertSame([429, 100000], [$full->status, $full->decoded()['size']], $full->body);
            $r = $this->call($down, 'GET', 'download', ['fid' => $fid, 'offset' => '100000']);
            $this->assertSame([200, '', '100000'], [$r->status, $r->body, $r->headers['X-VL-Avail']]);
            $this->assertLessThan(1.0, microtime(true) - $t0);
        } finally {
            WaitSlots::release([$slot]);
        }
        // With the slot free, an upload that finds no room waits for it
        // (upload_wait), then says that the receiver is behind.
        $this->ok($this->call($up, 'POST', 'upload', $q + ['offset' => '100000'], str_repeat('b', 100000)));
        $t0 = microtime(true);
        $behind = $this->call($up, 'POST', 'upload', $q + ['offset' => '200000'], str_repeat('c', 1000));
        $this->assertSame([409, 200000], [$behind->status, $behind->decoded()['size']], $behind->body);
        $this->assertGreaterThanOrEqual(0.3, microtime(true) - $t0);
    }

    public function testSlotFilesThatNobodyHoldsCanGoAndAreMadeAgain(): void
    {
        $dir = $this->dir . '/slots';
        $a = WaitSlots::lock($dir, 'x-', 2);
        $b = WaitSlots::lock($dir, 'x-', 2);
        $this->assertNotNull($a);
        $this->assertNotNull($b);
        $this->assertNull(WaitSlots::lock($dir, 'x-', 2));
        // A slot in use stays; a free one goes, and a later lock makes it again.
        WaitSlots::release([$b]);
        foreach (glob("$dir/x-*.lock") as $path) {
            WaitSlots::remove($path);
        }
        $this->assertCount(1, glob("$dir/x-*.lock"));
        $this->assertNotNull($c = WaitSlots::lock($dir, 'x-', 2));
        $this->assertNull(WaitSlots::lock($dir, 'x-', 2));
        WaitSlots::release([$a, $c]);
    }

    public function testASendToANewIdLeavesItToTheFirstPoll(): void
    {
        $alice = $this->user();
        $newcomer = $this->user();
        $this->ok($this->call($alice, 'POST', 'send', [], ['to' => $newcomer['X-VL-Id'], 'data' => ['type' => 'msg']]));
        $row = $this->db()->row('SELECT secret_hash FROM {p}users WHERE id = ?', [$newcomer['X-VL-Id']]);
        $this->assertSame('', $row['secret_hash']);
        $this->assertCount(1, $this->poll($newcomer)['msgs']);
        $row = $this->db()->row('SELECT secret_hash FROM {p}users WHERE id = ?', [$newcomer['X-VL-Id']]);
        $this->assertSame(hash('sha256', $newcomer['X-VL-Secret']), $row['secret_hash']);
        // Bound: the same id with another secret is refused.
        $thief = ['X-VL-Secret' => 'another'] + $newcomer;
        $this->assertSame(403, $this->call($thief, 'POST', 'poll', [], '{}')->status);
    }
}
