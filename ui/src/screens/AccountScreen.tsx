// The maker's account: sign-in while signed out; the profile and the orders while signed in.
import { ExternalLink, LogIn, LogOut, RefreshCw, User } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';

import { usePicture } from '../components/catalog/ItemThumb';
import { Badge, Button, Card, EmptyState, Modal, Spinner, TextInput } from '../components/ui';
import { default_manifest_url } from '../lib/build';
import { CommandApi } from '../lib/commands';
import { format_datetime } from '../lib/format';
import type { Order, UserProfile } from '../lib/types';
import { toast_failure_named, useAccountStore } from '../stores';

/** The maker's web site: the scheme and host of the catalogue's address. */
const MAKER_SITE = new URL(default_manifest_url).origin;

export function order_page_url(orderId: string): string {
  return `${MAKER_SITE}/my-account/view-order/${orderId}/`;
}

function SignInDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const login = useAccountStore((s) => s.login);
  const loggedIn = useAccountStore((s) => s.loggedIn);
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);

  // A password outlives no change of the sign-in state: after a sign-in or a sign-out the dialog
  // opens with the field empty. A failed sign-in changes nothing, so the texts stay as typed.
  useEffect(() => {
    setPassword('');
  }, [loggedIn]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!username || !password) return;
    setBusy(true);
    try {
      // Sent exactly as typed: a password may begin or end with a blank.
      await login(username, password);
      toast.success(t('common.success'));
      onClose();
    } catch (err) {
      toast_failure_named(err);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal open={open} onOpenChange={(o) => !o && onClose()} title={t('account.login_title')} size="sm">
      <form className="flex flex-col gap-3" onSubmit={(e) => void submit(e)} data-testid="sign-in-form">
        <label className="block">
          <span className="mb-1 block text-[12px] text-[var(--zrv-text-muted)]">{t('account.username')}</span>
          <TextInput
            name="username"
            autoComplete="username"
            autoFocus
            data-autofocus
            required
            value={username}
            onChange={(e) => setUsername(e.target.value)}
          />
        </label>
        <label className="block">
          <span className="mb-1 block text-[12px] text-[var(--zrv-text-muted)]">{t('account.password')}</span>
          <TextInput
            name="password"
            type="password"
            autoComplete="current-password"
            required
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        <Button type="submit" className="mt-1 w-full" loading={busy}>
          {t('account.login_submit')}
        </Button>
      </form>
    </Modal>
  );
}

function Avatar({ user }: { user: UserProfile }) {
  const name = user.nickname || user.username;
  // A picture that cannot be shown gives way to the letter, as a profile without one does.
  const picture = usePicture(user.avatarUrl);
  if (picture.src) {
    return (
      <img src={picture.src} alt={name} onError={picture.onError} className="h-14 w-14 shrink-0 rounded-full object-cover" />
    );
  }
  const letter = typeof user.username === 'string' ? (user.username.charAt(0) || '').toUpperCase() : 'G';
  return (
    <div className="flex h-14 w-14 shrink-0 items-center justify-center rounded-full bg-[color-mix(in_srgb,var(--zrv-accent)_16%,transparent)] text-xl font-semibold text-[var(--zrv-accent)]">
      {letter}
    </div>
  );
}

function ProfileCard({ user }: { user: UserProfile }) {
  const { t } = useTranslation();
  const logout = useAccountStore((s) => s.logout);
  return (
    <Card className="flex items-center gap-4" data-testid="profile-card">
      <Avatar user={user} />
      <div className="min-w-0 flex-1">
        <div className="truncate text-lg font-semibold">{user.nickname || user.username}</div>
        <div className="truncate text-[13px] text-[var(--zrv-text-muted)]">{user.email}</div>
        {user.roles?.length > 0 && (
          <div className="mt-1.5 flex flex-wrap gap-1">
            {user.roles.map((r) => (
              <Badge key={r}>{r}</Badge>
            ))}
          </div>
        )}
      </div>
      {/* A failed sign-out still clears the page's user; the global handler reports the failure. */}
      <Button variant="ghost" onClick={() => void logout()}>
        <LogOut size={14} />
        {t('account.logout')}
      </Button>
    </Card>
  );
}

function OrderRow({ order }: { order: Order }) {
  const { t } = useTranslation();
  return (
    <button
      type="button"
      title={t('account.view_order')}
      onClick={() => void CommandApi.openWebUrl(order_page_url(order.orderId), true)}
      className="group flex w-full items-center gap-3 rounded-md px-3 py-2.5 text-left transition-colors hover:bg-[var(--zrv-bg-hover)]"
      data-testid="order-row"
    >
      <span className="shrink-0 font-mono text-[12px] text-[var(--zrv-text-muted)]">#{order.orderId}</span>
      <span className="min-w-0 truncate text-[13px]">{order.productName}</span>
      <ExternalLink size={12} className="shrink-0 text-[var(--zrv-text-muted)] opacity-0 group-hover:opacity-100" />
      <span className="ml-auto flex shrink-0 items-center gap-3">
        <span className="font-mono text-[13px]">
          {order.amount.toFixed(2)} {order.currency}
        </span>
        <Badge tone={order.status === 'completed' ? 'success' : 'neutral'}>{order.status}</Badge>
        <span className="text-[12px] text-[var(--zrv-text-muted)]">{format_datetime(order.createdAt)}</span>
      </span>
    </button>
  );
}

function OrdersCard() {
  const { t } = useTranslation();
  const [orders, setOrders] = useState<Order[]>([]);
  const [loading, setLoading] = useState(false);
  const alive = useRef(true);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const list = await CommandApi.ssoGetOrders();
      if (alive.current) setOrders(list);
    } catch (e) {
      toast_failure_named(e);
      if (alive.current) setOrders([]);
    } finally {
      if (alive.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    void load();
    return () => {
      alive.current = false;
    };
  }, [load]);

  return (
    <Card className="p-0" data-testid="orders-card">
      <div className="flex items-center gap-2 border-b border-[var(--zrv-border-subtle)] px-4">
        <span className="-mb-px border-b-2 border-[var(--zrv-accent)] py-3 text-[13px] font-medium text-[var(--zrv-accent)]">
          {t('account.tab_orders')}
        </span>
        <Button variant="ghost" size="sm" className="ml-auto" loading={loading} onClick={() => void load()}>
          {!loading && <RefreshCw size={13} />}
          {t('account.refresh')}
        </Button>
      </div>
      <div className="p-2">
        {loading && orders.length === 0 ? (
          <div className="flex items-center justify-center gap-2 py-10 text-[13px] text-[var(--zrv-text-muted)]">
            <Spinner /> {t('account.loading')}
          </div>
        ) : orders.length === 0 ? (
          <div className="py-10 text-center text-[13px] text-[var(--zrv-text-muted)]" data-testid="orders-empty">
            {t('account.empty_orders')}
          </div>
        ) : (
          orders.map((o) => <OrderRow key={o.orderId} order={o} />)
        )}
      </div>
    </Card>
  );
}

export function AccountScreen() {
  const { t } = useTranslation();
  const user = useAccountStore((s) => s.user);
  const loggedIn = useAccountStore((s) => s.loggedIn);
  const refresh = useAccountStore((s) => s.refresh);
  const [signInOpen, setSignInOpen] = useState(false);

  const closeSignIn = () => {
    setSignInOpen(false);
    // However the dialog closes, the signed-in state is read again from the back end.
    void refresh();
  };

  return (
    <div className="mx-auto flex max-w-[1200px] flex-col gap-4 p-6" data-testid="account-screen">
      <h1 className="sr-only">{t('account.title')}</h1>
      {loggedIn && user ? (
        <>
          <ProfileCard user={user} />
          {/* Keyed by the user: a new sign-in loads the orders anew. */}
          <OrdersCard key={user.id} />
        </>
      ) : (
        <Card>
          <EmptyState
            icon={<User size={28} />}
            title={t('account.login_title')}
            description={t('account.not_logged_in')}
            action={
              <Button onClick={() => setSignInOpen(true)}>
                <LogIn size={14} />
                {t('account.login_submit')}
              </Button>
            }
          />
        </Card>
      )}
      <SignInDialog open={signInOpen} onClose={closeSignIn} />
    </div>
  );
}
