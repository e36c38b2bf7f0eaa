'''A Secret Service that takes calls and never answers them (a template for
python3-dbusmock): the first SearchItems stops the mock's loop, so it and
every later call stay unanswered until the bus goes away.'''

BUS_NAME = 'org.freedesktop.secrets'
MAIN_OBJ = '/org/freedesktop/secrets'
MAIN_IFACE = 'org.freedesktop.Secret.Service'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.AddMethods(MAIN_IFACE, [
        ('SearchItems', 'a{ss}', 'aoao', 'import time\nwhile True: time.sleep(3600)'),
    ])
