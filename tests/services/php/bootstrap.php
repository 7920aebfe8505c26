<?php
// The relay's code in process, on a database of each test's own: SQLite in
// a temporary folder, or a table prefix of its own in the PostgreSQL
// cluster that pgcluster.py started around the run (VL_RELAY_PG).

declare(strict_types=1);

require __DIR__ . '/../../../services/relay/lib/load.php';

abstract class RelayTestCase extends PHPUnit\Framework\TestCase
{
    protected string $dir;
    protected array $cfg;

    /** Settings over the defaults, for one test class. */
    protected function settings(): array
    {
        return [];
    }

    protected function setUp(): void
    {
        $this->dir = sys_get_temp_dir() . '/vlrelay-php-' . bin2hex(random_bytes(6));
        mkdir($this->dir, 0700);
        $cfg = load_config(__DIR__ . '/../../../services/relay');
        $cfg['data_dir'] = $this->dir . '/files';
        $cfg['max_new_ids_per_hour'] = 0;
        $pg = getenv('VL_RELAY_PG');
        if ($pg !== false && $pg !== '') {
            $cfg['dsn'] = 'pgsql:' . $pg;
            $cfg['db_user'] = getenv('VL_RELAY_PG_USER') ?: 'vl';
            $cfg['db_persistent'] = false;
            $cfg['table_prefix'] = 't' . bin2hex(random_bytes(6)) . '_';
        } else {
            $cfg['dsn'] = 'sqlite:' . $this->dir . '/relay.sqlite';
        }
        $this->cfg = array_replace($cfg, $this->settings());
    }

    protected function tearDown(): void
    {
        $this->removeTree($this->dir);
    }

    private function removeTree(string $path): void
    {
        if (is_dir($path) && !is_link($path)) {
            foreach (scandir($path) as $name) {
                if ($name !== '.' && $name !== '..') {
                    $this->removeTree("$path/$name");
                }
            }
            rmdir($path);
        } elseif (file_exists($path) || is_link($path)) {
            unlink($path);
        }
    }

    /** A caller: its headers. */
    protected function user(?string $id = null): array
    {
        return ['X-VL-Key' => (string)$this->cfg['access_key'], 'X-VL-Id' => $id ?? bin2hex(random_bytes(8)),
            'X-VL-Secret' => bin2hex(random_bytes(16))];
    }

    /** One request through the endpoint, as api.php makes it. */
    protected function call(array $user, string $method, string $action, array $query = [], string|array $body = '',
        ?int $workers = null): Response
    {
        if (is_array($body)) {
            $body = json_encode($body, JSON_THROW_ON_ERROR);
        }
        $request = new Request($method, ['a' => $action] + $query, $user, $body, null, '192.0.2.1', $workers);
        return RelayService::handle($request, fn (): array => $this->cfg);
    }

    /** The JSON of an answer that must have this status. */
    protected function ok(Response $r, int $status = 200): mixed
    {
        $this->assertSame($status, $r->status, $r->body);
        return $r->decoded();
    }

    protected function db(): Db
    {
        return new Db($this->cfg);
    }
}
