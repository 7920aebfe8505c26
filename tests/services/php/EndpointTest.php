<?php
declare(strict_types=1);

/** The endpoint and the request value: what is refused, and before what. */
final class EndpointTest extends RelayTestCase
{
    public function testMalformedRequestsAreRefusedBeforeTheSettingsAreRead(): void
    {
        $reads = 0;
        $config = function () use (&$reads): array {
            $reads++;
            return $this->cfg;
        };
        $user = $this->user();
        foreach ([
            ['unknown action', new Request('POST', ['a' => 'frobnicate'], $user), 400, null],
            ['action as a list', new Request('POST', ['a' => ['poll']], $user), 400, null],
            ['wrong method', new Request('GET', ['a' => 'poll'], $user), 405, 'POST'],
            ['download by POST', new Request('POST', ['a' => 'download'], $user), 405, 'GET'],
        ] as [$what, $request, $status, $allow]) {
            $r = RelayService::handle($request, $config);
            $this->assertSame($status, $r->status, $what);
            $this->assertSame($allow, $r->headers['Allow'] ?? null, $what);
            $this->assertSame('application/json', $r->headers['Content-Type'], $what);
            $this->assertIsString($r->decoded()['error'], $what);
        }
        $this->assertSame(0, $reads);

        $this->cfg['access_key'] = 'the key';
        foreach ([
            ['wrong key', ['X-VL-Key' => 'nope'] + $user],
            ['no key', array_diff_key($user, ['X-VL-Key' => 1])],
            ['id with a slash', ['X-VL-Key' => 'the key', 'X-VL-Id' => '../x'] + $user],
            ['secret too long', ['X-VL-Key' => 'the key', 'X-VL-Secret' => str_repeat('s', 257)] + $user],
            ['empty secret', ['X-VL-Key' => 'the key', 'X-VL-Secret' => ''] + $user],
        ] as [$what, $headers]) {
            $r = RelayService::handle(new Request('POST', ['a' => 'poll'], $headers, '{}'), $config);
            $this->assertSame(403, $r->status, $what);
        }
        // Header names are matched as PHP spells them, whatever their case.
        $r = RelayService::handle(new Request('POST', ['a' => 'poll'],
            ['x-vl-key' => 'the key', 'x_vl_id' => $user['X-VL-Id'], 'X-VL-SECRET' => $user['X-VL-Secret']], '{}'),
            $config);
        $this->assertSame(200, $r->status, $r->body);
    }

    public function testBodiesAndQueryParametersAreChecked(): void
    {
        foreach ([
            ['declared too large', new Request('POST', [], [], 'x', 11), 413, 'larger than 10 bytes'],
            ['longer than declared', new Request('POST', [], [], str_repeat('x', 11), 5), 413, 'larger than 10 bytes'],
            ['dropped by PHP', new Request('POST', [], [], '', 5), 413, 'post_max_size'],
        ] as [$what, $request, $status, $text]) {
            try {
                $request->body(10);
                $this->fail($what);
            } catch (RelayError $e) {
                $this->assertSame([$status, true], [$e->status, str_contains($e->getMessage(), $text)], $what);
            }
        }
        // A reader is asked for one byte more than the limit, never the whole body.
        $asked = [];
        $reader = function (int $limit) use (&$asked): string {
            $asked[] = $limit;
            return str_repeat('y', min($limit, 4));
        };
        $this->assertSame('yyyy', (new Request('POST', [], [], $reader, 4))->body(10));
        $this->assertSame([11], $asked);

        foreach (['{not json', '[1,2]', '"text"'] as $body) {
            try {
                (new Request('POST', [], [], $body))->json(100, true);
                $this->fail($body);
            } catch (RelayError $e) {
                $this->assertSame(400, $e->status, $body);
            }
        }
        $this->assertSame([], (new Request('POST'))->json(100, true));

        $q = new Request('GET', ['fid' => 'a.b-c_9', 'bad' => '../x', 'n' => '42', 'neg' => '-1', 'list' => ['1'],
            'big' => str_repeat('9', 19)]);
        $this->assertSame(['a.b-c_9', 42, true, false], [$q->id('fid'), $q->int('n'), $q->has('n'), $q->has('none')]);
        foreach ([['id', 'bad'], ['id', 'none'], ['id', 'list'], ['int', 'neg'], ['int', 'list'], ['int', 'big'],
                  ['int', 'fid']] as [$kind, $name]) {
            try {
                $q->$kind($name);
                $this->fail("$kind $name");
            } catch (RelayError $e) {
                $this->assertSame(400, $e->status, "$kind $name");
            }
        }
    }
}
